// The device service: identity, capabilities, service list, clock and reboot. Every answer comes
// from the configuration (and the clock); the request element is never read.

#include "server/device.h"
#include "http/types.h"
#include "soap/datetime.h"
#include "soap/handler.h"

namespace vcam {
namespace device {

using soap::kDeviceNamespace;
using soap::kTT;

struct GetDeviceInformationResponse {
  static constexpr xml::Name xmlName{kDeviceNamespace, "GetDeviceInformationResponse"};
  std::string Manufacturer;
  std::string Model;
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string HardwareId;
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

struct Service {
  std::string Namespace;
  std::string XAddr;
  device::Version Version;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Namespace", &Service::Namespace),
      xml::element("XAddr", &Service::XAddr),
      xml::element("Version", &Service::Version),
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

// The ONVIF version that the device and each of its services implement.
constexpr Version kVersion{2, 5};

}  // namespace device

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
    if (c.SupportEvents) caps.Events = device::EventCapabilities{base + "/events_service"};
    return device::GetCapabilitiesResponse{std::move(caps)};
  }

  static soap::Outcome HandleGetSystemDateAndTime(DeviceService& s, const xml::Element&) {
    // One clock reading for both parts, so that they always name the same instant.
    const auto now = s.core_.now();
    soap::GetSystemDateAndTimeResponse response;
    soap::SystemDateAndTime& dt = response.SystemDateAndTime;
    dt.DateTimeType = "NTP";
    dt.DaylightSavings = false;
    dt.TimeZone.TZ = "UTC";
    dt.UTCDateTime = soap::ToDateTime(now, soap::Zone::UTC());
    dt.LocalDateTime = soap::ToDateTime(now, soap::Zone::Local());
    return response;
  }

  static soap::Outcome HandleGetServices(DeviceService& s, const xml::Element&,
                                         const soap::Context& context) {
    const Config& c = s.core_.config();
    const std::string base = s.core_.serviceBaseURL(context.arrival);
    device::GetServicesResponse response;
    auto add = [&](std::string_view ns, std::string_view suffix) {
      response.Service.push_back({std::string(ns), base + std::string(suffix), device::kVersion});
    };
    add(soap::kDeviceNamespace, "/device_service");
    add(soap::kMediaNamespace, "/media_service");
    if (c.SupportPTZ) add(soap::kPTZNamespace, "/ptz_service");
    if (c.SupportImaging) add(soap::kImagingNamespace, "/imaging_service");
    return response;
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
  };
};

std::span<const Row<DeviceService>> DeviceService::rows() { return Operations::rows; }

}  // namespace vcam
