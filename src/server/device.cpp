// The device service: identity, capabilities, service list, clock, reboot, the network it reports
// and its users, all from the configuration (and the clock); and the scopes and discovery mode,
// which clients may change and which live here under the service's own lock.

#include "server/device.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "http/types.h"
#include "server/events.h"
#include "server/imaging.h"
#include "server/media.h"
#include "server/ptz.h"
#include "soap/datetime.h"
#include "soap/handler.h"
#include "soap/subcodes.h"

namespace vcam {
namespace device {

using soap::kDeviceNamespace;
using soap::kTT;

// Written only, from the configuration, which the server holds unchanged for its whole life.
struct GetDeviceInformationResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetDeviceInformationResponse"};
  std::string_view Manufacturer;
  std::string_view Model;
  std::string_view FirmwareVersion;
  std::string_view SerialNumber;
  std::string_view HardwareId;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Manufacturer", &GetDeviceInformationResponse::Manufacturer),
      xml::element("Model", &GetDeviceInformationResponse::Model),
      xml::element("FirmwareVersion", &GetDeviceInformationResponse::FirmwareVersion),
      xml::element("SerialNumber", &GetDeviceInformationResponse::SerialNumber),
      xml::element("HardwareId", &GetDeviceInformationResponse::HardwareId),
  };
};

struct AnalyticsCapabilities {
  std::string XAddr;
  bool RuleSupport = false;
  bool AnalyticsModuleSupport = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "XAddr", &AnalyticsCapabilities::XAddr),
      xml::element(kTT, "RuleSupport", &AnalyticsCapabilities::RuleSupport),
      xml::element(kTT, "AnalyticsModuleSupport", &AnalyticsCapabilities::AnalyticsModuleSupport),
  };
};

struct NetworkCapabilities {
  bool IPFilter = false;
  bool ZeroConfiguration = false;
  bool IPVersion6 = false;
  bool DynDNS = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "IPFilter", &NetworkCapabilities::IPFilter),
      xml::element(kTT, "ZeroConfiguration", &NetworkCapabilities::ZeroConfiguration),
      xml::element(kTT, "IPVersion6", &NetworkCapabilities::IPVersion6),
      xml::element(kTT, "DynDNS", &NetworkCapabilities::DynDNS),
  };
};

struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Major", &Version::Major),
      xml::element(kTT, "Minor", &Version::Minor),
  };
};

struct SystemCapabilities {
  bool DiscoveryResolve = false;
  bool DiscoveryBye = false;
  bool RemoteDiscovery = false;
  bool SystemBackup = false;
  bool SystemLogging = false;
  bool FirmwareUpgrade = false;
  std::vector<device::Version> SupportedVersions;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "DiscoveryResolve", &SystemCapabilities::DiscoveryResolve),
      xml::element(kTT, "DiscoveryBye", &SystemCapabilities::DiscoveryBye),
      xml::element(kTT, "RemoteDiscovery", &SystemCapabilities::RemoteDiscovery),
      xml::element(kTT, "SystemBackup", &SystemCapabilities::SystemBackup),
      xml::element(kTT, "SystemLogging", &SystemCapabilities::SystemLogging),
      xml::element(kTT, "FirmwareUpgrade", &SystemCapabilities::FirmwareUpgrade),
      xml::element(kTT, "SupportedVersions", &SystemCapabilities::SupportedVersions),
  };
};

struct IOCapabilities {
  int64_t InputConnectors = 0;
  int64_t RelayOutputs = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "InputConnectors", &IOCapabilities::InputConnectors),
      xml::element(kTT, "RelayOutputs", &IOCapabilities::RelayOutputs),
  };
};

struct SecurityCapabilities {
  bool TLS11 = false;
  bool TLS12 = false;
  bool OnboardKeyGeneration = false;
  bool AccessPolicyConfig = false;
  bool X509Token = false;
  bool SAMLToken = false;
  bool KerberosToken = false;
  bool RELToken = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "TLS1.1", &SecurityCapabilities::TLS11),
      xml::element(kTT, "TLS1.2", &SecurityCapabilities::TLS12),
      xml::element(kTT, "OnboardKeyGeneration", &SecurityCapabilities::OnboardKeyGeneration),
      xml::element(kTT, "AccessPolicyConfig", &SecurityCapabilities::AccessPolicyConfig),
      xml::element(kTT, "X.509Token", &SecurityCapabilities::X509Token),
      xml::element(kTT, "SAMLToken", &SecurityCapabilities::SAMLToken),
      xml::element(kTT, "KerberosToken", &SecurityCapabilities::KerberosToken),
      xml::element(kTT, "RELToken", &SecurityCapabilities::RELToken),
  };
};

struct DeviceCapabilities {
  std::string XAddr;
  std::optional<NetworkCapabilities> Network;
  std::optional<SystemCapabilities> System;
  std::optional<IOCapabilities> IO;
  std::optional<SecurityCapabilities> Security;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "XAddr", &DeviceCapabilities::XAddr),
      xml::element(kTT, "Network", &DeviceCapabilities::Network),
      xml::element(kTT, "System", &DeviceCapabilities::System),
      xml::element(kTT, "IO", &DeviceCapabilities::IO),
      xml::element(kTT, "Security", &DeviceCapabilities::Security),
  };
};

struct EventCapabilities {
  std::string XAddr;
  bool WSSubscriptionPolicySupport = false;
  bool WSPullPointSupport = false;
  bool WSPausableSubscriptionSupport = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "XAddr", &EventCapabilities::XAddr),
      xml::element(kTT, "WSSubscriptionPolicySupport",
                   &EventCapabilities::WSSubscriptionPolicySupport),
      xml::element(kTT, "WSPullPointSupport", &EventCapabilities::WSPullPointSupport),
      xml::element(kTT, "WSPausableSubscriptionManagerInterfaceSupport",
                   &EventCapabilities::WSPausableSubscriptionSupport),
  };
};

struct StreamingCapabilities {
  bool RTPMulticast = false;
  bool RTP_TCP = false;
  bool RTP_RTSP_TCP = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "RTPMulticast", &StreamingCapabilities::RTPMulticast),
      xml::element(kTT, "RTP_TCP", &StreamingCapabilities::RTP_TCP),
      xml::element(kTT, "RTP_RTSP_TCP", &StreamingCapabilities::RTP_RTSP_TCP),
  };
};

struct MediaCapabilities {
  std::string XAddr;
  device::StreamingCapabilities StreamingCapabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "XAddr", &MediaCapabilities::XAddr),
      xml::element(kTT, "StreamingCapabilities", &MediaCapabilities::StreamingCapabilities),
  };
};

struct PTZCapabilities {
  std::string XAddr;
  static constexpr auto xmlFields = std::tuple{xml::element(kTT, "XAddr", &PTZCapabilities::XAddr)};
};

struct ImagingCapabilities {
  std::string XAddr;
  static constexpr auto xmlFields =
      std::tuple{xml::element(kTT, "XAddr", &ImagingCapabilities::XAddr)};
};

struct Capabilities {
  std::optional<AnalyticsCapabilities> Analytics;
  std::optional<DeviceCapabilities> Device;
  std::optional<EventCapabilities> Events;
  std::optional<ImagingCapabilities> Imaging;
  std::optional<MediaCapabilities> Media;
  std::optional<PTZCapabilities> PTZ;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Analytics", &Capabilities::Analytics),
      xml::element(kTT, "Device", &Capabilities::Device),
      xml::element(kTT, "Events", &Capabilities::Events),
      xml::element(kTT, "Imaging", &Capabilities::Imaging),
      xml::element(kTT, "Media", &Capabilities::Media),
      xml::element(kTT, "PTZ", &Capabilities::PTZ),
  };
};

struct GetCapabilitiesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetCapabilitiesResponse"};
  device::Capabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetCapabilitiesResponse::Capabilities),
  };
};

// A service's own capabilities element, inside the service entry of GetServices.
struct IncludedCapabilities {
  xml::Content Capabilities;
  static constexpr auto xmlFields = std::tuple{xml::any(&IncludedCapabilities::Capabilities)};
};

struct Service {
  std::string Namespace;
  std::string XAddr;
  std::optional<IncludedCapabilities> Capabilities;
  device::Version Version;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Namespace", &Service::Namespace),
      xml::element("XAddr", &Service::XAddr),
      xml::element("Capabilities", &Service::Capabilities),
      xml::element("Version", &Service::Version),
  };
};

// Unnamed, so that a request element in any namespace is read, as before the flag was.
struct GetServicesRequest {
  bool IncludeCapability = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element("IncludeCapability", &GetServicesRequest::IncludeCapability),
  };
};

struct GetServicesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetServicesResponse"};
  std::vector<device::Service> Service;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Service", &GetServicesResponse::Service),
  };
};

struct SystemRebootResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SystemRebootResponse"};
  std::string Message;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Message", &SystemRebootResponse::Message),
  };
};

// ---- The device service's own capabilities, every flag an attribute ----

struct NetworkServiceCapabilities {
  bool IPFilter = false;
  bool ZeroConfiguration = false;
  bool IPVersion6 = false;
  bool DynDNS = false;
  bool Dot11Configuration = false;
  bool HostnameFromDHCP = false;
  int64_t NTP = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("IPFilter", &NetworkServiceCapabilities::IPFilter),
      xml::attribute("ZeroConfiguration", &NetworkServiceCapabilities::ZeroConfiguration),
      xml::attribute("IPVersion6", &NetworkServiceCapabilities::IPVersion6),
      xml::attribute("DynDNS", &NetworkServiceCapabilities::DynDNS),
      xml::attribute("Dot11Configuration", &NetworkServiceCapabilities::Dot11Configuration),
      xml::attribute("HostnameFromDHCP", &NetworkServiceCapabilities::HostnameFromDHCP),
      xml::attribute("NTP", &NetworkServiceCapabilities::NTP),
  };
};

struct SecurityServiceCapabilities {
  bool TLS10 = false;
  bool TLS11 = false;
  bool TLS12 = false;
  bool OnboardKeyGeneration = false;
  bool AccessPolicyConfig = false;
  bool DefaultAccessPolicy = false;
  bool Dot1X = false;
  bool RemoteUserHandling = false;
  bool X509Token = false;
  bool SAMLToken = false;
  bool KerberosToken = false;
  bool UsernameToken = false;
  bool HttpDigest = false;
  bool RELToken = false;
  int64_t MaxUsers = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("TLS1.0", &SecurityServiceCapabilities::TLS10),
      xml::attribute("TLS1.1", &SecurityServiceCapabilities::TLS11),
      xml::attribute("TLS1.2", &SecurityServiceCapabilities::TLS12),
      xml::attribute("OnboardKeyGeneration", &SecurityServiceCapabilities::OnboardKeyGeneration),
      xml::attribute("AccessPolicyConfig", &SecurityServiceCapabilities::AccessPolicyConfig),
      xml::attribute("DefaultAccessPolicy", &SecurityServiceCapabilities::DefaultAccessPolicy),
      xml::attribute("Dot1X", &SecurityServiceCapabilities::Dot1X),
      xml::attribute("RemoteUserHandling", &SecurityServiceCapabilities::RemoteUserHandling),
      xml::attribute("X.509Token", &SecurityServiceCapabilities::X509Token),
      xml::attribute("SAMLToken", &SecurityServiceCapabilities::SAMLToken),
      xml::attribute("KerberosToken", &SecurityServiceCapabilities::KerberosToken),
      xml::attribute("UsernameToken", &SecurityServiceCapabilities::UsernameToken),
      xml::attribute("HttpDigest", &SecurityServiceCapabilities::HttpDigest),
      xml::attribute("RELToken", &SecurityServiceCapabilities::RELToken),
      xml::attribute("MaxUsers", &SecurityServiceCapabilities::MaxUsers),
  };
};

struct SystemServiceCapabilities {
  bool DiscoveryResolve = false;
  bool DiscoveryBye = false;
  bool RemoteDiscovery = false;
  bool SystemBackup = false;
  bool SystemLogging = false;
  bool HttpFirmwareUpgrade = false;
  bool HttpSystemBackup = false;
  bool HttpSystemLogging = false;
  bool HttpSupportInformation = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("DiscoveryResolve", &SystemServiceCapabilities::DiscoveryResolve),
      xml::attribute("DiscoveryBye", &SystemServiceCapabilities::DiscoveryBye),
      xml::attribute("RemoteDiscovery", &SystemServiceCapabilities::RemoteDiscovery),
      xml::attribute("SystemBackup", &SystemServiceCapabilities::SystemBackup),
      xml::attribute("SystemLogging", &SystemServiceCapabilities::SystemLogging),
      xml::attribute("HttpFirmwareUpgrade", &SystemServiceCapabilities::HttpFirmwareUpgrade),
      xml::attribute("HttpSystemBackup", &SystemServiceCapabilities::HttpSystemBackup),
      xml::attribute("HttpSystemLogging", &SystemServiceCapabilities::HttpSystemLogging),
      xml::attribute("HttpSupportInformation", &SystemServiceCapabilities::HttpSupportInformation),
  };
};

// The device service's capabilities element, as its GetServiceCapabilities and GetServices write
// it.
struct DeviceServiceCapabilities {
  static constexpr xml::Name xmlName{kDeviceNamespace, "Capabilities"};
  NetworkServiceCapabilities Network;
  SecurityServiceCapabilities Security;
  SystemServiceCapabilities System;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Network", &DeviceServiceCapabilities::Network),
      xml::element("Security", &DeviceServiceCapabilities::Security),
      xml::element("System", &DeviceServiceCapabilities::System),
  };
};

struct GetServiceCapabilitiesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetServiceCapabilitiesResponse"};
  DeviceServiceCapabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetServiceCapabilitiesResponse::Capabilities),
  };
};

// ---- Scopes and discovery ----

struct Scope {
  std::string ScopeDef;
  std::string ScopeItem;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "ScopeDef", &Scope::ScopeDef),
      xml::element(kTT, "ScopeItem", &Scope::ScopeItem),
  };
};

struct GetScopesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetScopesResponse"};
  std::vector<Scope> Scopes;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Scopes", &GetScopesResponse::Scopes),
  };
};

struct SetScopesRequest {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetScopes"};
  std::vector<std::string> Scopes;
  static constexpr auto xmlFields = std::tuple{xml::element("Scopes", &SetScopesRequest::Scopes)};
};

struct SetScopesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetScopesResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct AddScopesRequest {
  static constexpr xml::Name xmlName{kDeviceNamespace, "AddScopes"};
  std::vector<std::string> ScopeItem;
  static constexpr auto xmlFields =
      std::tuple{xml::element("ScopeItem", &AddScopesRequest::ScopeItem)};
};

struct AddScopesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "AddScopesResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct RemoveScopesRequest {
  static constexpr xml::Name xmlName{kDeviceNamespace, "RemoveScopes"};
  std::vector<std::string> ScopeItem;
  static constexpr auto xmlFields =
      std::tuple{xml::element("ScopeItem", &RemoveScopesRequest::ScopeItem)};
};

struct RemoveScopesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "RemoveScopesResponse"};
  std::vector<std::string> ScopeItem;
  static constexpr auto xmlFields =
      std::tuple{xml::element("ScopeItem", &RemoveScopesResponse::ScopeItem)};
};

struct GetDiscoveryModeResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetDiscoveryModeResponse"};
  std::string DiscoveryMode;
  static constexpr auto xmlFields = std::tuple{
      xml::element("DiscoveryMode", &GetDiscoveryModeResponse::DiscoveryMode),
  };
};

struct SetDiscoveryModeRequest {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetDiscoveryMode"};
  std::string DiscoveryMode;
  static constexpr auto xmlFields = std::tuple{
      xml::element("DiscoveryMode", &SetDiscoveryModeRequest::DiscoveryMode),
  };
};

struct SetDiscoveryModeResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetDiscoveryModeResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// ---- Network ----

struct HostnameInformation {
  bool FromDHCP = false;
  std::string Name;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "FromDHCP", &HostnameInformation::FromDHCP),
      xml::element(kTT, "Name", &HostnameInformation::Name),
  };
};

struct GetHostnameResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetHostnameResponse"};
  device::HostnameInformation HostnameInformation;
  static constexpr auto xmlFields = std::tuple{
      xml::element("HostnameInformation", &GetHostnameResponse::HostnameInformation),
  };
};

struct IPAddress {
  std::string Type;
  std::string IPv4Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Type", &IPAddress::Type),
      xml::element(kTT, "IPv4Address", &IPAddress::IPv4Address),
  };
};

struct DNSInformation {
  bool FromDHCP = false;
  std::vector<IPAddress> DNSManual;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "FromDHCP", &DNSInformation::FromDHCP),
      xml::element(kTT, "DNSManual", &DNSInformation::DNSManual),
  };
};

struct GetDNSResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetDNSResponse"};
  device::DNSInformation DNSInformation;
  static constexpr auto xmlFields = std::tuple{
      xml::element("DNSInformation", &GetDNSResponse::DNSInformation),
  };
};

struct NetworkHost {
  std::string Type;
  std::string DNSname;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Type", &NetworkHost::Type),
      xml::element(kTT, "DNSname", &NetworkHost::DNSname),
  };
};

struct NTPInformation {
  bool FromDHCP = false;
  std::vector<NetworkHost> NTPManual;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "FromDHCP", &NTPInformation::FromDHCP),
      xml::element(kTT, "NTPManual", &NTPInformation::NTPManual),
  };
};

struct GetNTPResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetNTPResponse"};
  device::NTPInformation NTPInformation;
  static constexpr auto xmlFields = std::tuple{
      xml::element("NTPInformation", &GetNTPResponse::NTPInformation),
  };
};

struct NetworkInterfaceInfo {
  std::string Name;
  std::string HwAddress;
  int64_t MTU = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Name", &NetworkInterfaceInfo::Name),
      xml::element(kTT, "HwAddress", &NetworkInterfaceInfo::HwAddress),
      xml::element(kTT, "MTU", &NetworkInterfaceInfo::MTU),
  };
};

struct NetworkInterfaceConnectionSetting {
  bool AutoNegotiation = false;
  int64_t Speed = 0;
  std::string Duplex;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "AutoNegotiation", &NetworkInterfaceConnectionSetting::AutoNegotiation),
      xml::element(kTT, "Speed", &NetworkInterfaceConnectionSetting::Speed),
      xml::element(kTT, "Duplex", &NetworkInterfaceConnectionSetting::Duplex),
  };
};

struct NetworkInterfaceLink {
  NetworkInterfaceConnectionSetting AdminSettings;
  NetworkInterfaceConnectionSetting OperSettings;
  int64_t InterfaceType = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "AdminSettings", &NetworkInterfaceLink::AdminSettings),
      xml::element(kTT, "OperSettings", &NetworkInterfaceLink::OperSettings),
      xml::element(kTT, "InterfaceType", &NetworkInterfaceLink::InterfaceType),
  };
};

struct PrefixedIPv4Address {
  std::string Address;
  int64_t PrefixLength = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Address", &PrefixedIPv4Address::Address),
      xml::element(kTT, "PrefixLength", &PrefixedIPv4Address::PrefixLength),
  };
};

struct IPv4Configuration {
  std::vector<PrefixedIPv4Address> Manual;
  bool DHCP = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Manual", &IPv4Configuration::Manual),
      xml::element(kTT, "DHCP", &IPv4Configuration::DHCP),
  };
};

struct IPv4NetworkInterface {
  bool Enabled = false;
  IPv4Configuration Config;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Enabled", &IPv4NetworkInterface::Enabled),
      xml::element(kTT, "Config", &IPv4NetworkInterface::Config),
  };
};

struct NetworkInterface {
  std::string Token;
  bool Enabled = false;
  NetworkInterfaceInfo Info;
  NetworkInterfaceLink Link;
  IPv4NetworkInterface IPv4;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &NetworkInterface::Token),
      xml::element(kTT, "Enabled", &NetworkInterface::Enabled),
      xml::element(kTT, "Info", &NetworkInterface::Info),
      xml::element(kTT, "Link", &NetworkInterface::Link),
      xml::element(kTT, "IPv4", &NetworkInterface::IPv4),
  };
};

struct GetNetworkInterfacesResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetNetworkInterfacesResponse"};
  std::vector<NetworkInterface> NetworkInterfaces;
  static constexpr auto xmlFields = std::tuple{
      xml::element("NetworkInterfaces", &GetNetworkInterfacesResponse::NetworkInterfaces),
  };
};

struct NetworkProtocol {
  std::string Name;
  bool Enabled = false;
  std::vector<int64_t> Port;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Name", &NetworkProtocol::Name),
      xml::element(kTT, "Enabled", &NetworkProtocol::Enabled),
      xml::element(kTT, "Port", &NetworkProtocol::Port),
  };
};

struct GetNetworkProtocolsResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetNetworkProtocolsResponse"};
  std::vector<NetworkProtocol> NetworkProtocols;
  static constexpr auto xmlFields = std::tuple{
      xml::element("NetworkProtocols", &GetNetworkProtocolsResponse::NetworkProtocols),
  };
};

struct NetworkGateway {
  std::vector<std::string> IPv4Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "IPv4Address", &NetworkGateway::IPv4Address),
  };
};

struct GetNetworkDefaultGatewayResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetNetworkDefaultGatewayResponse"};
  device::NetworkGateway NetworkGateway;
  static constexpr auto xmlFields = std::tuple{
      xml::element("NetworkGateway", &GetNetworkDefaultGatewayResponse::NetworkGateway),
  };
};

// ---- Users and references ----

struct User {
  std::string Username;
  std::string UserLevel;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Username", &User::Username),
      xml::element(kTT, "UserLevel", &User::UserLevel),
  };
};

struct GetUsersResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetUsersResponse"};
  std::vector<device::User> User;
  static constexpr auto xmlFields = std::tuple{xml::element("User", &GetUsersResponse::User)};
};

struct GetWsdlUrlResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetWsdlUrlResponse"};
  std::string WsdlUrl;
  static constexpr auto xmlFields = std::tuple{
      xml::element("WsdlUrl", &GetWsdlUrlResponse::WsdlUrl),
  };
};

struct GetEndpointReferenceResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetEndpointReferenceResponse"};
  std::string GUID;
  static constexpr auto xmlFields = std::tuple{
      xml::element("GUID", &GetEndpointReferenceResponse::GUID),
  };
};

// ---- Clock, relays and zero configuration ----

struct SetSystemDateAndTimeRequest {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetSystemDateAndTime"};
  std::string DateTimeType;
  bool DaylightSavings = false;
  std::optional<soap::TimeZone> TimeZone;
  std::optional<soap::DateTime> UTCDateTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("DateTimeType", &SetSystemDateAndTimeRequest::DateTimeType),
      xml::element("DaylightSavings", &SetSystemDateAndTimeRequest::DaylightSavings),
      xml::element("TimeZone", &SetSystemDateAndTimeRequest::TimeZone),
      xml::element("UTCDateTime", &SetSystemDateAndTimeRequest::UTCDateTime),
  };
};

struct SetSystemDateAndTimeResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "SetSystemDateAndTimeResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// The device has no relays: the list is empty.
struct GetRelayOutputsResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetRelayOutputsResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct NetworkZeroConfiguration {
  std::string InterfaceToken;
  bool Enabled = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "InterfaceToken", &NetworkZeroConfiguration::InterfaceToken),
      xml::element(kTT, "Enabled", &NetworkZeroConfiguration::Enabled),
  };
};

struct GetZeroConfigurationResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetZeroConfigurationResponse"};
  NetworkZeroConfiguration ZeroConfiguration;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ZeroConfiguration", &GetZeroConfigurationResponse::ZeroConfiguration),
  };
};

// The ONVIF version that the device and each of its services implement.
constexpr Version kVersion{2, 5};

}  // namespace device

namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kFixed = "Fixed";
constexpr std::string_view kConfigurable = "Configurable";
constexpr std::string_view kDiscoverable = "Discoverable";
constexpr std::string_view kNonDiscoverable = "NonDiscoverable";
// Where GetWsdlUrl points: the published description of the device service.
constexpr std::string_view kWsdlURL = "http://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl";
// What GetNTP names; the device's clock is the machine's, which an NTP client keeps.
constexpr std::string_view kNTPServer = "pool.ntp.org";
// The one network interface GetNetworkInterfaces reports, as the other network answers name it.
constexpr std::string_view kInterfaceToken = "eth0";
// The longest time zone text a client may set; real ones are a few dozen bytes.
constexpr std::size_t kMaxTimeZoneLength = 128;
constexpr std::string_view kManual = "Manual";
constexpr std::string_view kNTP = "NTP";

// The flags GetServiceCapabilities reports, the same that GetCapabilities reports where both
// name one; UsernameToken is the digest authentication every service checks.
device::DeviceServiceCapabilities serviceCapabilities() {
  device::DeviceServiceCapabilities caps;
  caps.Network.NTP = 1;
  caps.Security.UsernameToken = true;
  caps.Security.MaxUsers = 1;
  caps.System.DiscoveryResolve = true;
  caps.System.DiscoveryBye = true;
  caps.System.RemoteDiscovery = true;
  return caps;
}

// All but the unreserved characters of RFC 3986, so that a model name with blanks or slashes
// stays one path segment of its scope.
std::string percentEncoded(std::string_view text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

std::vector<std::string> fixedScopesOf(const Config& c) {
  const std::string model = percentEncoded(c.DeviceInfo.Model);
  std::vector<std::string> scopes{"onvif://www.onvif.org/type/video_encoder",
                                  "onvif://www.onvif.org/Profile/Streaming"};
  if (c.SupportPTZ) scopes.emplace_back("onvif://www.onvif.org/type/ptz");
  scopes.push_back("onvif://www.onvif.org/name/" + model);
  scopes.push_back("onvif://www.onvif.org/hardware/" + model);
  return scopes;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Without the blanks around it.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The scopes of a request, trimmed of the blanks an anyURI may carry and without repeats, or why
// they are refused: none at all, an empty one, or one over the length bound.
soap::Outcome readScopes(std::vector<std::string> items, std::vector<std::string>& out) {
  if (items.empty()) return soap::Outcome::Failure("no scope given");
  for (std::string& item : items) {
    item = trimmed(item);
    if (item.empty()) return soap::Outcome::Failure("empty scope");
    if (item.size() > DeviceService::kMaxScopeLength)
      return soap::Outcome::Failure("scope longer than " +
                                    std::to_string(DeviceService::kMaxScopeLength) + " bytes");
    if (!contains(out, item)) out.push_back(std::move(item));
  }
  return {};
}

soap::Outcome tooManyScopes() {
  return soap::Outcome::Failure(
      "more than " + std::to_string(DeviceService::kMaxScopes) + " configurable scopes",
      soap::ter::kTooManyScopes);
}

// The IPv4 address the device reports as its own: the configured host when it is an IPv4
// address, else the one the request arrived on, else loopback.
std::string interfaceAddress(const Config& c, const ip::address& arrival) {
  boost::system::error_code ec;
  const ip::address_v4 configured = ip::make_address_v4(c.Host, ec);
  if (!ec && !configured.is_unspecified()) return configured.to_string();
  ip::address a = arrival;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4() && !a.is_unspecified()) return a.to_string();
  return "127.0.0.1";
}

// The router of the device's /24: its first host, or its last when the device is the first.
std::string gatewayOf(const std::string& address) {
  ip::address_v4::bytes_type b = ip::make_address_v4(address).to_bytes();
  b[3] = b[3] == 1 ? 254 : 1;
  return ip::address_v4(b).to_string();
}

// "vcam-" and the serial number in lower case, every other character a hyphen: one label that
// tells two cameras apart.
std::string hostnameOf(const DeviceInfo& info) {
  std::string name = "vcam-";
  for (const char ch : info.SerialNumber) {
    const auto c = static_cast<unsigned char>(ch);
    char mapped = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped = ch;
    if (c >= 'A' && c <= 'Z') mapped = static_cast<char>(c - 'A' + 'a');
    if (mapped != '-' || name.back() != '-') name.push_back(mapped);
  }
  while (name.back() == '-') name.pop_back();
  return name;
}

}  // namespace

DeviceService::DeviceService(Core& core)
    : core_(core),
      fixedScopes_(fixedScopesOf(core.config())),
      configurableScopes_{"onvif://www.onvif.org/location/"} {}

std::vector<std::string> DeviceService::scopes() const {
  std::shared_lock lock(stateMutex_);
  std::vector<std::string> all = fixedScopes_;
  all.insert(all.end(), configurableScopes_.begin(), configurableScopes_.end());
  return all;
}

bool DeviceService::discoverable() const {
  std::shared_lock lock(stateMutex_);
  return discoverable_;
}

struct DeviceService::Operations {
  static soap::Outcome HandleGetDeviceInformation(DeviceService& s, const xml::Element&) {
    const DeviceInfo& info = s.core_.config().DeviceInfo;
    return device::GetDeviceInformationResponse{info.Manufacturer, info.Model, info.FirmwareVersion,
                                                info.SerialNumber, info.HardwareID};
  }

  static soap::Outcome HandleGetCapabilities(DeviceService& s, const xml::Element&,
                                             const soap::Context& context) {
    const Config& c = s.core_.config();
    const std::string base = s.core_.serviceBaseURL(context.arrival);
    device::Capabilities caps;
    caps.Device = device::DeviceCapabilities{
        base + "/device_service",
        device::NetworkCapabilities{},
        device::SystemCapabilities{true, true, true, false, false, false, {device::kVersion}},
        device::IOCapabilities{},
        device::SecurityCapabilities{},
    };
    caps.Media = device::MediaCapabilities{base + "/media_service", {false, true, true}};
    if (c.SupportPTZ) caps.PTZ = device::PTZCapabilities{base + "/ptz_service"};
    if (c.SupportImaging) caps.Imaging = device::ImagingCapabilities{base + "/imaging_service"};
    // The events address serves pull-point subscriptions (events.cpp).
    if (c.SupportEvents)
      caps.Events = device::EventCapabilities{base + "/events_service", false, true, false};
    return device::GetCapabilitiesResponse{std::move(caps)};
  }

  static soap::Outcome HandleGetSystemDateAndTime(DeviceService& s, const xml::Element&) {
    std::shared_lock lock(s.stateMutex_);
    // One clock reading for both parts, so that they always name the same instant.
    const auto now = s.core_.now();
    soap::GetSystemDateAndTimeResponse response;
    soap::SystemDateAndTime& dt = response.SystemDateAndTime;
    dt.DateTimeType = std::string(s.manualTime_ ? kManual : kNTP);
    dt.DaylightSavings = s.daylightSavings_;
    dt.UTCDateTime = soap::ToDateTime(now, soap::Zone::UTC());
    if (s.zone_) {
      dt.TimeZone.TZ = s.zone_->text;
      const auto east = soap::offsetAt(s.zone_->rules, now, s.daylightSavings_);
      dt.LocalDateTime = soap::ToDateTime(now, soap::Zone::Fixed(east));
    } else {
      // Until a client names a zone, local time is the machine's.
      dt.TimeZone.TZ = "UTC";
      dt.LocalDateTime = soap::ToDateTime(now, soap::Zone::Local());
    }
    return response;
  }

  // Manual time moves the device clock to the time given, from which it runs on with the
  // machine's; NTP puts it back on the machine's. A refusal changes nothing.
  static soap::Outcome HandleSetSystemDateAndTime(DeviceService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<device::SetSystemDateAndTimeRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const bool manual = req->DateTimeType == kManual;
    if (!manual && req->DateTimeType != kNTP)
      return soap::Outcome::Failure("invalid date and time type: " + req->DateTimeType);
    std::optional<ClientZone> zone;
    if (req->TimeZone) {
      // An xs:token: blanks around it are not part of it.
      std::string text = trimmed(req->TimeZone->TZ);
      std::optional<soap::PosixTimeZone> rules;
      if (text.size() <= kMaxTimeZoneLength) rules = soap::parsePosixTimeZone(text);
      if (!rules)
        return soap::Outcome::Failure("time zone does not read: " + req->TimeZone->TZ,
                                      soap::ter::kInvalidTimeZone);
      zone = ClientZone{std::move(text), *rules};
    }
    std::optional<std::chrono::sys_seconds> manualTime;
    if (manual) {
      if (!req->UTCDateTime)
        return soap::Outcome::Failure("manual time without UTCDateTime",
                                      soap::ter::kInvalidDateTime);
      manualTime = soap::FromDateTime(*req->UTCDateTime);
      if (!manualTime)
        return soap::Outcome::Failure("no such date and time", soap::ter::kInvalidDateTime);
    }
    std::unique_lock lock(s.stateMutex_);
    s.manualTime_ = manual;
    s.daylightSavings_ = req->DaylightSavings;
    if (zone) s.zone_ = std::move(zone);
    s.core_.setTimeOffset(manual ? *manualTime - s.core_.machineNow()
                                 : std::chrono::system_clock::duration::zero());
    return device::SetSystemDateAndTimeResponse{};
  }

  static soap::Outcome HandleGetRelayOutputs(DeviceService&, const xml::Element&) {
    return device::GetRelayOutputsResponse{};
  }

  // Link-local addressing is off on the one interface.
  static soap::Outcome HandleGetZeroConfiguration(DeviceService&, const xml::Element&) {
    return device::GetZeroConfigurationResponse{{std::string(kInterfaceToken), false}};
  }

  static soap::Outcome HandleGetServices(DeviceService& s, const xml::Element& request,
                                         const soap::Context& context) {
    auto req = soap::unmarshalBody<device::GetServicesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const Config& c = s.core_.config();
    const std::string base = s.core_.serviceBaseURL(context.arrival);
    device::GetServicesResponse response;
    auto add = [&](std::string_view ns, std::string_view suffix, xml::AnyRecord capabilities) {
      std::optional<device::IncludedCapabilities> included;
      if (req->IncludeCapability) included = device::IncludedCapabilities{std::move(capabilities)};
      response.Service.push_back(
          {std::string(ns), base + std::string(suffix), std::move(included), device::kVersion});
    };
    add(soap::kDeviceNamespace, "/device_service", serviceCapabilities());
    add(soap::kMediaNamespace, "/media_service", media::capabilities(c));
    if (c.SupportPTZ) add(soap::kPTZNamespace, "/ptz_service", ptzCapabilities());
    if (c.SupportImaging) add(soap::kImagingNamespace, "/imaging_service", imagingCapabilities());
    if (c.SupportEvents) add(events::kEventsNamespace, "/events_service", events::capabilities());
    return response;
  }

  static soap::Outcome HandleGetServiceCapabilities(DeviceService&, const xml::Element&) {
    return device::GetServiceCapabilitiesResponse{serviceCapabilities()};
  }

  static soap::Outcome HandleGetScopes(DeviceService& s, const xml::Element&) {
    device::GetScopesResponse response;
    std::shared_lock lock(s.stateMutex_);
    for (const std::string& scope : s.fixedScopes_)
      response.Scopes.push_back({std::string(kFixed), scope});
    for (const std::string& scope : s.configurableScopes_)
      response.Scopes.push_back({std::string(kConfigurable), scope});
    return response;
  }

  // Replaces every configurable scope; a fixed scope among them is refused, as it cannot be
  // overwritten.
  static soap::Outcome HandleSetScopes(DeviceService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<device::SetScopesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::vector<std::string> scopes;
    if (auto refused = readScopes(std::move(req->Scopes), scopes); refused.error()) return refused;
    for (const std::string& scope : scopes)
      if (contains(s.fixedScopes_, scope))
        return soap::Outcome::Failure("fixed scope: " + scope, soap::ter::kScopeOverwrite);
    if (scopes.size() > kMaxScopes) return tooManyScopes();
    std::unique_lock lock(s.stateMutex_);
    s.configurableScopes_ = std::move(scopes);
    return device::SetScopesResponse{};
  }

  // Scopes the device already holds, fixed or configurable, are left as they are.
  static soap::Outcome HandleAddScopes(DeviceService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<device::AddScopesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::vector<std::string> scopes;
    if (auto refused = readScopes(std::move(req->ScopeItem), scopes); refused.error())
      return refused;
    std::unique_lock lock(s.stateMutex_);
    std::vector<std::string> next = s.configurableScopes_;
    for (std::string& scope : scopes)
      if (!contains(s.fixedScopes_, scope) && !contains(next, scope)) next.push_back(scope);
    if (next.size() > kMaxScopes) return tooManyScopes();
    s.configurableScopes_ = std::move(next);
    return device::AddScopesResponse{};
  }

  // All or nothing: one scope that cannot go keeps every other one.
  static soap::Outcome HandleRemoveScopes(DeviceService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<device::RemoveScopesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::vector<std::string> scopes;
    if (auto refused = readScopes(std::move(req->ScopeItem), scopes); refused.error())
      return refused;
    std::unique_lock lock(s.stateMutex_);
    for (const std::string& scope : scopes) {
      if (contains(s.fixedScopes_, scope))
        return soap::Outcome::Failure("fixed scope: " + scope, soap::ter::kFixedScope);
      if (!contains(s.configurableScopes_, scope))
        return soap::Outcome::Failure("no such scope: " + scope, soap::ter::kNoScope);
    }
    std::erase_if(s.configurableScopes_,
                  [&](const std::string& scope) { return contains(scopes, scope); });
    return device::RemoveScopesResponse{std::move(scopes)};
  }

  static soap::Outcome HandleGetDiscoveryMode(DeviceService& s, const xml::Element&) {
    std::shared_lock lock(s.stateMutex_);
    return device::GetDiscoveryModeResponse{
        std::string(s.discoverable_ ? kDiscoverable : kNonDiscoverable)};
  }

  static soap::Outcome HandleSetDiscoveryMode(DeviceService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<device::SetDiscoveryModeRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const std::string& mode = req->DiscoveryMode;
    if (mode != kDiscoverable && mode != kNonDiscoverable)
      return soap::Outcome::Failure("invalid discovery mode: " + mode);
    std::unique_lock lock(s.stateMutex_);
    s.discoverable_ = mode == kDiscoverable;
    return device::SetDiscoveryModeResponse{};
  }

  static soap::Outcome HandleGetHostname(DeviceService& s, const xml::Element&) {
    return device::GetHostnameResponse{{false, hostnameOf(s.core_.config().DeviceInfo)}};
  }

  static soap::Outcome HandleGetDNS(DeviceService& s, const xml::Element&,
                                    const soap::Context& context) {
    const std::string address = interfaceAddress(s.core_.config(), context.arrival);
    return device::GetDNSResponse{{false, {{"IPv4", gatewayOf(address)}}}};
  }

  static soap::Outcome HandleGetNTP(DeviceService&, const xml::Element&) {
    return device::GetNTPResponse{{false, {{"DNS", std::string(kNTPServer)}}}};
  }

  static soap::Outcome HandleGetNetworkInterfaces(DeviceService& s, const xml::Element&,
                                                  const soap::Context& context) {
    const Config& c = s.core_.config();
    device::NetworkInterface eth0;
    eth0.Token = std::string(kInterfaceToken);
    eth0.Enabled = true;
    eth0.Info = {"eth0", hardwareAddress(c.DeviceInfo.SerialNumber, c.Port), 1500};
    // ifType 6: ethernetCsmacd, at 100 Mbit/s full duplex as negotiated.
    const device::NetworkInterfaceConnectionSetting link{true, 100, "Full"};
    eth0.Link = {link, link, 6};
    eth0.IPv4.Enabled = true;
    eth0.IPv4.Config.Manual.push_back({interfaceAddress(c, context.arrival), 24});
    device::GetNetworkInterfacesResponse response;
    response.NetworkInterfaces.push_back(std::move(eth0));
    return response;
  }

  static soap::Outcome HandleGetNetworkProtocols(DeviceService& s, const xml::Element&) {
    device::GetNetworkProtocolsResponse response;
    response.NetworkProtocols.push_back({"HTTP", true, {s.core_.config().Port}});
    response.NetworkProtocols.push_back({"RTSP", true, {s.core_.config().RTSPPort}});
    return response;
  }

  static soap::Outcome HandleGetNetworkDefaultGateway(DeviceService& s, const xml::Element&,
                                                      const soap::Context& context) {
    const std::string address = interfaceAddress(s.core_.config(), context.arrival);
    return device::GetNetworkDefaultGatewayResponse{{{gatewayOf(address)}}};
  }

  static soap::Outcome HandleGetUsers(DeviceService& s, const xml::Element&) {
    device::GetUsersResponse response;
    const Config& c = s.core_.config();
    if (!c.Username.empty()) response.User.push_back({c.Username, "Administrator"});
    return response;
  }

  static soap::Outcome HandleGetWsdlUrl(DeviceService&, const xml::Element&) {
    return device::GetWsdlUrlResponse{std::string(kWsdlURL)};
  }

  static soap::Outcome HandleGetEndpointReference(DeviceService& s, const xml::Element&) {
    const Config& c = s.core_.config();
    return device::GetEndpointReferenceResponse{
        endpointReference(c.DeviceInfo.SerialNumber, c.Port)};
  }

  static soap::Outcome HandleSystemReboot(DeviceService&, const xml::Element&) {
    return device::SystemRebootResponse{"Device rebooting"};
  }

  static constexpr Row<DeviceService> rows[] = {
      {"GetDeviceInformation", HandleGetDeviceInformation},
      {"GetCapabilities", HandleGetCapabilities},
      // Clients read the device clock before they can form a token's creation time, so this one
      // request is answered without credentials; the answer holds no secret.
      {"GetSystemDateAndTime", HandleGetSystemDateAndTime, soap::Authentication::Exempt},
      {"GetServices", HandleGetServices},
      {"SystemReboot", HandleSystemReboot},
      {"GetServiceCapabilities", HandleGetServiceCapabilities},
      {"GetScopes", HandleGetScopes},
      {"SetScopes", HandleSetScopes},
      {"AddScopes", HandleAddScopes},
      {"RemoveScopes", HandleRemoveScopes},
      {"GetDiscoveryMode", HandleGetDiscoveryMode},
      {"SetDiscoveryMode", HandleSetDiscoveryMode},
      {"GetHostname", HandleGetHostname},
      {"GetDNS", HandleGetDNS},
      {"GetNTP", HandleGetNTP},
      {"GetNetworkInterfaces", HandleGetNetworkInterfaces},
      {"GetNetworkProtocols", HandleGetNetworkProtocols},
      {"GetNetworkDefaultGateway", HandleGetNetworkDefaultGateway},
      {"GetUsers", HandleGetUsers},
      {"GetWsdlUrl", HandleGetWsdlUrl},
      {"GetEndpointReference", HandleGetEndpointReference},
      {"SetSystemDateAndTime", HandleSetSystemDateAndTime},
      {"GetRelayOutputs", HandleGetRelayOutputs},
      {"GetZeroConfiguration", HandleGetZeroConfiguration},
  };
};

std::span<const Row<DeviceService>> DeviceService::rows() { return Operations::rows; }

}  // namespace vcam
