// The PTZ service: simulated pan/tilt/zoom motion, status, presets and the home position, and the
// nodes and configurations that say what a head can do. With instant motion moves change the
// position at once and motion is only a set of flags, cleared by a Stop or by a settle timer; with
// physical motion each axis travels at its speed (ptz_motion.h) and is MOVING until it arrives.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "http/types.h"
#include "server/ptz.h"
#include "soap/datetime.h"
#include "soap/handler.h"
#include "soap/subcodes.h"

namespace vcam {
namespace ptz {

using soap::kPTZNamespace;
using soap::kTT;

struct PTZMoveStatus {
  std::string_view PanTilt;
  std::string_view Zoom;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "PanTilt", &PTZMoveStatus::PanTilt, xml::omitEmpty),
      xml::element(kTT, "Zoom", &PTZMoveStatus::Zoom, xml::omitEmpty),
  };
};

struct PTZStatus {
  PTZVector Position;
  PTZMoveStatus MoveStatus;
  soap::UtcTimestamp UTCTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Position", &PTZStatus::Position),
      xml::element(kTT, "MoveStatus", &PTZStatus::MoveStatus),
      xml::element(kTT, "UtcTime", &PTZStatus::UTCTime),
  };
};

struct PTZPreset {
  std::string Token;
  std::string Name;
  std::optional<PTZVector> PTZPosition;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &PTZPreset::Token),
      xml::element(kTT, "Name", &PTZPreset::Name),
      xml::element(kTT, "PTZPosition", &PTZPreset::PTZPosition),
  };
};

struct ContinuousMoveRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "ContinuousMove"};
  std::string ProfileToken;
  PTZVector Velocity;
  std::string Timeout;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &ContinuousMoveRequest::ProfileToken),
      xml::element("Velocity", &ContinuousMoveRequest::Velocity),
      xml::element("Timeout", &ContinuousMoveRequest::Timeout),
  };
};

struct AbsoluteMoveRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "AbsoluteMove"};
  std::string ProfileToken;
  PTZVector Position;
  PTZVector Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &AbsoluteMoveRequest::ProfileToken),
      xml::element("Position", &AbsoluteMoveRequest::Position),
      xml::element("Speed", &AbsoluteMoveRequest::Speed),
  };
};

struct RelativeMoveRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "RelativeMove"};
  std::string ProfileToken;
  PTZVector Translation;
  PTZVector Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &RelativeMoveRequest::ProfileToken),
      xml::element("Translation", &RelativeMoveRequest::Translation),
      xml::element("Speed", &RelativeMoveRequest::Speed),
  };
};

struct StopRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "Stop"};
  std::string ProfileToken;
  bool PanTilt = false;
  bool Zoom = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &StopRequest::ProfileToken),
      xml::element("PanTilt", &StopRequest::PanTilt),
      xml::element("Zoom", &StopRequest::Zoom),
  };
};

struct GetStatusRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetStatus"};
  std::string ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &GetStatusRequest::ProfileToken),
  };
};

struct GetPresetsRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetPresets"};
  std::string ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &GetPresetsRequest::ProfileToken),
  };
};

struct GotoPresetRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GotoPreset"};
  std::string ProfileToken;
  std::string PresetToken;
  PTZVector Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &GotoPresetRequest::ProfileToken),
      xml::element("PresetToken", &GotoPresetRequest::PresetToken),
      xml::element("Speed", &GotoPresetRequest::Speed),
  };
};

struct ContinuousMoveResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "ContinuousMoveResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct AbsoluteMoveResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "AbsoluteMoveResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct RelativeMoveResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "RelativeMoveResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct StopResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "StopResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GetStatusResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetStatusResponse"};
  ptz::PTZStatus PTZStatus;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZStatus", &GetStatusResponse::PTZStatus),
  };
};

struct GetPresetsResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetPresetsResponse"};
  std::vector<PTZPreset> Preset;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Preset", &GetPresetsResponse::Preset),
  };
};

struct GotoPresetResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GotoPresetResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct PTZSpaces {
  Space2DDescription AbsolutePanTiltPositionSpace;
  Space1DDescription AbsoluteZoomPositionSpace;
  std::vector<Space2DDescription> RelativePanTiltTranslationSpace;
  Space1DDescription RelativeZoomTranslationSpace;
  Space2DDescription ContinuousPanTiltVelocitySpace;
  Space1DDescription ContinuousZoomVelocitySpace;
  Space1DDescription PanTiltSpeedSpace;
  Space1DDescription ZoomSpeedSpace;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "AbsolutePanTiltPositionSpace", &PTZSpaces::AbsolutePanTiltPositionSpace),
      xml::element(kTT, "AbsoluteZoomPositionSpace", &PTZSpaces::AbsoluteZoomPositionSpace),
      xml::element(kTT, "RelativePanTiltTranslationSpace",
                   &PTZSpaces::RelativePanTiltTranslationSpace),
      xml::element(kTT, "RelativeZoomTranslationSpace", &PTZSpaces::RelativeZoomTranslationSpace),
      xml::element(kTT, "ContinuousPanTiltVelocitySpace",
                   &PTZSpaces::ContinuousPanTiltVelocitySpace),
      xml::element(kTT, "ContinuousZoomVelocitySpace", &PTZSpaces::ContinuousZoomVelocitySpace),
      xml::element(kTT, "PanTiltSpeedSpace", &PTZSpaces::PanTiltSpeedSpace),
      xml::element(kTT, "ZoomSpeedSpace", &PTZSpaces::ZoomSpeedSpace),
  };
};

struct PTZNode {
  std::string Token;
  bool FixedHomePosition = false;
  std::string Name;
  PTZSpaces SupportedPTZSpaces;
  int64_t MaximumNumberOfPresets = 0;
  bool HomeSupported = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &PTZNode::Token),
      xml::attribute("FixedHomePosition", &PTZNode::FixedHomePosition),
      xml::element(kTT, "Name", &PTZNode::Name),
      xml::element(kTT, "SupportedPTZSpaces", &PTZNode::SupportedPTZSpaces),
      xml::element(kTT, "MaximumNumberOfPresets", &PTZNode::MaximumNumberOfPresets),
      xml::element(kTT, "HomeSupported", &PTZNode::HomeSupported),
  };
};

struct DurationRange {
  std::string Min;
  std::string Max;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Min", &DurationRange::Min),
      xml::element(kTT, "Max", &DurationRange::Max),
  };
};

struct PTZConfigurationOptions {
  PTZSpaces Spaces;
  DurationRange PTZTimeout;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Spaces", &PTZConfigurationOptions::Spaces),
      xml::element(kTT, "PTZTimeout", &PTZConfigurationOptions::PTZTimeout),
  };
};

struct GetServiceCapabilitiesRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetServiceCapabilities"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GetNodesRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetNodes"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GetConfigurationsRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfigurations"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GetNodeRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetNode"};
  std::string NodeToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("NodeToken", &GetNodeRequest::NodeToken),
  };
};

struct GetConfigurationRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfiguration"};
  std::string PTZConfigurationToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZConfigurationToken", &GetConfigurationRequest::PTZConfigurationToken),
  };
};

struct GetConfigurationOptionsRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfigurationOptions"};
  std::string ConfigurationToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ConfigurationToken", &GetConfigurationOptionsRequest::ConfigurationToken),
  };
};

struct SetPresetRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "SetPreset"};
  std::string ProfileToken;
  std::optional<std::string> PresetName;
  std::optional<std::string> PresetToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &SetPresetRequest::ProfileToken),
      xml::element("PresetName", &SetPresetRequest::PresetName),
      xml::element("PresetToken", &SetPresetRequest::PresetToken),
  };
};

struct RemovePresetRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "RemovePreset"};
  std::string ProfileToken;
  std::string PresetToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &RemovePresetRequest::ProfileToken),
      xml::element("PresetToken", &RemovePresetRequest::PresetToken),
  };
};

struct SetHomePositionRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "SetHomePosition"};
  std::string ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &SetHomePositionRequest::ProfileToken),
  };
};

struct GotoHomePositionRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "GotoHomePosition"};
  std::string ProfileToken;
  PTZVector Speed;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &GotoHomePositionRequest::ProfileToken),
      xml::element("Speed", &GotoHomePositionRequest::Speed),
  };
};

struct GetServiceCapabilitiesResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetServiceCapabilitiesResponse"};
  ptz::Capabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetServiceCapabilitiesResponse::Capabilities),
  };
};

struct GetNodesResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetNodesResponse"};
  std::vector<ptz::PTZNode> PTZNode;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZNode", &GetNodesResponse::PTZNode),
  };
};

struct GetNodeResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetNodeResponse"};
  ptz::PTZNode PTZNode;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZNode", &GetNodeResponse::PTZNode),
  };
};

struct GetConfigurationsResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfigurationsResponse"};
  std::vector<ptz::PTZConfiguration> PTZConfiguration;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZConfiguration", &GetConfigurationsResponse::PTZConfiguration),
  };
};

struct GetConfigurationResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfigurationResponse"};
  ptz::PTZConfiguration PTZConfiguration;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZConfiguration", &GetConfigurationResponse::PTZConfiguration),
  };
};

struct GetConfigurationOptionsResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetConfigurationOptionsResponse"};
  ptz::PTZConfigurationOptions PTZConfigurationOptions;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PTZConfigurationOptions",
                   &GetConfigurationOptionsResponse::PTZConfigurationOptions),
  };
};

struct SetPresetResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "SetPresetResponse"};
  std::string PresetToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PresetToken", &SetPresetResponse::PresetToken),
  };
};

struct RemovePresetResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "RemovePresetResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct SetHomePositionResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "SetHomePositionResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct GotoHomePositionResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GotoHomePositionResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

}  // namespace ptz

namespace {

// The settle delays, by the index of their queue in PTZHead::settles.
constexpr std::size_t kMoveSettle = 0;    // absolute and relative moves
constexpr std::size_t kPresetSettle = 1;  // preset moves and the move home
constexpr std::array<std::chrono::steady_clock::duration, 2> kSettleDelays{
    std::chrono::milliseconds(500), std::chrono::seconds(1)};

// The bounds a relative move clamps to, and so the limits every answer reports.
constexpr Range kPanLimits{-180, 180};
constexpr Range kTiltLimits{-90, 90};
constexpr Range kZoomLimits{0, 1};
// Moves take their speed in the generic speed spaces, 0 to 1, and continuous velocities in -1 to
// 1; instant motion applies neither, since its head moves at once.
constexpr Range kSpeedRange{0, 1};
constexpr Range kVelocityRange{-1, 1};
// With instant motion a continuous move runs until Stop and the timeout a client sends is not
// applied; physical motion ends the move at it, this default without one, at most the maximum.
constexpr std::string_view kDefaultTimeout = "PT5S";
constexpr std::string_view kMinTimeout = "PT1S";
constexpr std::string_view kMaxTimeout = "PT60S";
// tt:Name, which a preset's name is, holds at most 64 characters.
constexpr std::size_t kMaxPresetNameLength = 64;

// The generic spaces besides the position spaces of soap/namespaces.h.
constexpr std::string_view kPanTiltTranslationSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr std::string_view kZoomTranslationSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
constexpr std::string_view kPanTiltVelocitySpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr std::string_view kZoomVelocitySpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr std::string_view kPanTiltSpeedSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr std::string_view kZoomSpeedSpace =
    "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
// Physical motion only: a relative pan/tilt in fractions of the current field of view.
constexpr std::string_view kPanTiltFovSpace =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov";
constexpr Range kFovRange{-1, 1};

ptz::FloatRange floats(const Range& r) { return {r.Min, r.Max}; }
// The span of an axis: the largest translation that still changes a position.
ptz::FloatRange span(const Range& r) { return {r.Min - r.Max, r.Max - r.Min}; }

ptz::Space2DDescription panTiltPositions() {
  return {soap::kPanTiltPositionSpace, floats(kPanLimits), floats(kTiltLimits)};
}
ptz::Space1DDescription zoomPositions() { return {soap::kZoomPositionSpace, floats(kZoomLimits)}; }

bool isPhysical(const Core& core) { return core.config().PTZMotion == PTZMotionMode::Physical; }

ptz::PTZSpaces supportedSpaces(bool physical) {
  std::vector<ptz::Space2DDescription> translations{
      {kPanTiltTranslationSpace, span(kPanLimits), span(kTiltLimits)}};
  if (physical) translations.push_back({kPanTiltFovSpace, floats(kFovRange), floats(kFovRange)});
  return {
      panTiltPositions(),
      zoomPositions(),
      std::move(translations),
      {kZoomTranslationSpace, span(kZoomLimits)},
      {kPanTiltVelocitySpace, floats(kVelocityRange), floats(kVelocityRange)},
      {kZoomVelocitySpace, floats(kVelocityRange)},
      {kPanTiltSpeedSpace, floats(kSpeedRange)},
      {kZoomSpeedSpace, floats(kSpeedRange)},
  };
}

int64_t maxPresets(const PTZConfig& head) {
  return std::max<int64_t>(kMaxPresets, static_cast<int64_t>(head.Presets.size()));
}

ptz::PTZNode node(const ProfileConfig& profile, bool physical) {
  return {profile.PTZ->NodeToken,   false, profile.Name + " PTZ Head", supportedSpaces(physical),
          maxPresets(*profile.PTZ), true};
}

// The first profile whose head has `token` as its node (and so as its configuration) token.
const ProfileConfig* findHead(const Core& core, const std::string& token) {
  for (const ProfileConfig& p : core.config().Profiles)
    if (p.PTZ && p.PTZ->NodeToken == token) return &p;
  return nullptr;
}

// Plain comparisons on purpose: a NaN fails both and comes back unchanged.
double clamp(double value, double min, double max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

std::string_view getMoveStatusString(bool moving) { return moving ? "MOVING" : "IDLE"; }

// One text for both, but clients learn from the subcode whether the profile exists at all.
soap::Outcome notSupported(const Core& core, const std::string& profileToken) {
  return soap::Outcome::Failure(
      "PTZ not supported for profile: " + profileToken,
      core.findProfile(profileToken) ? soap::ter::kNoPTZProfile : soap::ter::kNoProfile);
}

soap::Outcome presetNotFound(const std::string& presetToken) {
  return soap::Outcome::Failure("preset not found: " + presetToken, soap::ter::kNoToken);
}

PTZHead* findHeadOf(std::unordered_map<std::string, PTZHead>& table, const std::string& token) {
  auto it = table.find(token);
  return it == table.end() ? nullptr : &it->second;
}

PTZState* findState(std::unordered_map<std::string, PTZHead>& table, const std::string& token) {
  PTZHead* head = findHeadOf(table, token);
  return head ? &head->state : nullptr;
}

// The first preset with `token`, as configuration order puts duplicates.
std::vector<Preset>::iterator findPreset(std::vector<Preset>& presets, const std::string& token) {
  return std::find_if(presets.begin(), presets.end(),
                      [&](const Preset& p) { return p.Token == token; });
}

// A name a client may give: 1 to 64 characters, none of them a control character.
bool validPresetName(std::string_view name) {
  std::size_t characters = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if ((c & 0xc0) != 0x80) ++characters;  // continuation bytes belong to the character before
  }
  return characters > 0 && characters <= kMaxPresetNameLength;
}

// A space a request names is one the head offers for that use, or none, which is the default.
bool offered(std::string_view space, std::initializer_list<std::string_view> spaces) {
  return space.empty() || std::find(spaces.begin(), spaces.end(), space) != spaces.end();
}

// The first space of `v` that the head does not offer, or empty when it offers them all.
std::string_view unoffered(const ptz::PTZVector& v, std::initializer_list<std::string_view> panTilt,
                           std::string_view zoom) {
  if (v.PanTilt && !offered(v.PanTilt->Space, panTilt)) return v.PanTilt->Space;
  if (v.Zoom && !offered(v.Zoom->Space, {zoom})) return v.Zoom->Space;
  return {};
}
std::string_view unofferedSpeed(const ptz::PTZVector& speed) {
  return unoffered(speed, {kPanTiltSpeedSpace}, kZoomSpeedSpace);
}

// The client named what it may not: a fault of the sender's.
soap::Outcome spaceNotSupported(std::string_view space) {
  return soap::senderFault("Space not supported", "space not supported: " + std::string(space),
                           soap::ter::kSpaceNotSupported);
}

// Physical motion: units per second for generic speed `speed`, 1 crossing the axis's whole range
// in a second. None given (or none usable) takes the head's default, and a head without one moves
// at full speed.
double rateOf(double speed, double fallback, Range limits) {
  const auto usable = [](double v) { return std::isfinite(v) && v > 0; };
  const double chosen = usable(speed) ? speed : usable(fallback) ? fallback : 1;
  return std::min(chosen, 1.0) * (limits.Max - limits.Min);
}

std::array<double, 3> ratesOf(const ptz::PTZVector& speed, const PTZSpeed& fallback) {
  const auto& pt = speed.PanTilt;
  const auto& z = speed.Zoom;
  return {rateOf(pt ? pt->X : 0, fallback.Pan, kPanLimits),
          rateOf(pt ? pt->Y : 0, fallback.Tilt, kTiltLimits),
          rateOf(z ? z->X : 0, fallback.Zoom, kZoomLimits)};
}

// Physical motion: every axis on its way to `target`, each at its own rate.
void travelTo(PTZHead& head, const PTZPosition& target, const std::array<double, 3>& rates,
              ptz::MotionTime now) {
  ptz::HeadTravel& t = head.travel;
  t[ptz::kPan] = ptz::travelTo(t[ptz::kPan], target.Pan, rates[ptz::kPan], kPanLimits, now);
  t[ptz::kTilt] = ptz::travelTo(t[ptz::kTilt], target.Tilt, rates[ptz::kTilt], kTiltLimits, now);
  t[ptz::kZoom] = ptz::travelTo(t[ptz::kZoom], target.Zoom, rates[ptz::kZoom], kZoomLimits, now);
}

// A preset move and a move home alike: there at once, every axis moving until the settle.
void moveTo(PTZState* state, const PTZPosition& target, const Core& core) {
  state->Position = target;
  state->Moving = state->PanMoving = state->TiltMoving = state->ZoomMoving = true;
  state->LastUpdate = core.now();
}

}  // namespace

ptz::Capabilities ptzCapabilities() {
  ptz::Capabilities c;
  c.MoveStatus = true;
  c.StatusPosition = true;
  return c;
}

ptz::PTZConfiguration ptzConfiguration(const ProfileConfig& profile) {
  const PTZConfig& head = *profile.PTZ;
  ptz::PTZConfiguration c;
  c.Token = head.NodeToken;
  c.Name = {profile.Name, " PTZ"};
  c.UseCount = 1;
  c.NodeToken = head.NodeToken;
  c.DefaultAbsolutePantTiltPositionSpace = soap::kPanTiltPositionSpace;
  c.DefaultAbsoluteZoomPositionSpace = soap::kZoomPositionSpace;
  c.DefaultRelativePanTiltTranslationSpace = kPanTiltTranslationSpace;
  c.DefaultRelativeZoomTranslationSpace = kZoomTranslationSpace;
  c.DefaultContinuousPanTiltVelocitySpace = kPanTiltVelocitySpace;
  c.DefaultContinuousZoomVelocitySpace = kZoomVelocitySpace;
  c.DefaultPTZSpeed = ptz::PTZVector{
      ptz::Vector2D{head.DefaultSpeed.Pan, head.DefaultSpeed.Tilt, kPanTiltSpeedSpace},
      ptz::Vector1D{head.DefaultSpeed.Zoom, kZoomSpeedSpace}};
  c.DefaultPTZTimeout = kDefaultTimeout;
  c.PanTiltLimits = ptz::PanTiltLimits{panTiltPositions()};
  c.ZoomLimits = ptz::ZoomLimits{zoomPositions()};
  return c;
}

struct PTZService::Operations {
  // Physical motion: `change` made to the head at the clock's now, between looks at where it is;
  // a preset move that has arrived meanwhile is announced, then forgotten by the new move.
  template <class Change>
  static void movePhysically(PTZService& s, PTZHead& head,
                             std::unique_lock<std::shared_mutex>& lock, Change change) {
    const ptz::MotionTime now = s.motionNow_();
    const std::string earlier = s.observe(head, now);
    head.arrivingPreset.clear();
    change(head.travel, now);
    const std::string arrived = s.observe(head, now);
    s.armArrival(head, now);
    head.state.LastUpdate = s.core_.now();
    lock.unlock();
    s.announce(head.profileToken, earlier);
    s.announce(head.profileToken, arrived);
  }

  // The run of a continuous move: its Timeout, else the configuration's, at most the longest the
  // options offer; none when the request's does not read.
  static std::optional<std::chrono::milliseconds> runTime(const std::string& timeout) {
    using std::chrono::milliseconds;
    const milliseconds longest = *soap::parseDuration(kMaxTimeout);
    std::optional<milliseconds> t =
        soap::parseDuration(timeout.empty() ? kDefaultTimeout : timeout);
    if (!t) return std::nullopt;
    if (*t <= milliseconds::zero()) t = soap::parseDuration(kDefaultTimeout);
    return std::min(*t, longest);
  }

  static soap::Outcome HandleContinuousMove(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::ContinuousMoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    if (auto space = unoffered(req->Velocity, {kPanTiltVelocitySpace}, kZoomVelocitySpace);
        !space.empty())
      return spaceNotSupported(space);
    PTZState* state = &head->state;

    if (isPhysical(s.core_)) {
      const auto run = runTime(req->Timeout);
      if (!run) return soap::Outcome::Failure("invalid timeout: " + req->Timeout);
      const auto& pt = req->Velocity.PanTilt;
      const auto& z = req->Velocity.Zoom;
      // Velocities in -1 to 1, as the speeds: 1 crosses the axis's whole range in a second.
      const auto velocity = [](double v, Range limits) {
        return clamp(v, kVelocityRange.Min, kVelocityRange.Max) * (limits.Max - limits.Min);
      };
      movePhysically(s, *head, lock, [&](ptz::HeadTravel& t, ptz::MotionTime now) {
        const ptz::MotionTime until = now + *run;
        if (pt) {
          t[ptz::kPan] =
              ptz::run(t[ptz::kPan], velocity(pt->X, kPanLimits), until, kPanLimits, now);
          t[ptz::kTilt] =
              ptz::run(t[ptz::kTilt], velocity(pt->Y, kTiltLimits), until, kTiltLimits, now);
        }
        if (z)
          t[ptz::kZoom] =
              ptz::run(t[ptz::kZoom], velocity(z->X, kZoomLimits), until, kZoomLimits, now);
      });
      return ptz::ContinuousMoveResponse{};
    }

    state->Moving = true;
    if (const auto& pt = req->Velocity.PanTilt) {
      state->PanMoving = state->TiltMoving = (pt->X != 0 || pt->Y != 0);
    }
    if (const auto& z = req->Velocity.Zoom) state->ZoomMoving = z->X != 0;
    state->LastUpdate = s.core_.now();
    return ptz::ContinuousMoveResponse{};
  }

  static soap::Outcome HandleAbsoluteMove(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::AbsoluteMoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    if (auto space =
            unoffered(req->Position, {soap::kPanTiltPositionSpace}, soap::kZoomPositionSpace);
        !space.empty())
      return spaceNotSupported(space);
    if (auto space = unofferedSpeed(req->Speed); !space.empty()) return spaceNotSupported(space);
    PTZState* state = &head->state;

    const auto& pt = req->Position.PanTilt;
    const auto& z = req->Position.Zoom;
    if (isPhysical(s.core_)) {
      const auto rates = ratesOf(req->Speed, head->defaultSpeed);
      movePhysically(s, *head, lock, [&](ptz::HeadTravel& t, ptz::MotionTime now) {
        using ptz::kPan, ptz::kTilt, ptz::kZoom;
        if (pt) {
          t[kPan] = ptz::travelTo(t[kPan], pt->X, rates[kPan], kPanLimits, now);
          t[kTilt] = ptz::travelTo(t[kTilt], pt->Y, rates[kTilt], kTiltLimits, now);
        }
        if (z) t[kZoom] = ptz::travelTo(t[kZoom], z->X, rates[kZoom], kZoomLimits, now);
      });
      return ptz::AbsoluteMoveResponse{};
    }

    // Stored as given: absolute positions are not bounded.
    if (pt) {
      state->Position.Pan = pt->X;
      state->Position.Tilt = pt->Y;
    }
    if (z) state->Position.Zoom = z->X;
    state->Moving = true;
    state->PanMoving = state->TiltMoving = pt.has_value();
    state->ZoomMoving = z.has_value();
    state->LastUpdate = s.core_.now();
    s.startSettle(*head, kMoveSettle);
    return ptz::AbsoluteMoveResponse{};
  }

  static soap::Outcome HandleRelativeMove(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::RelativeMoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    const bool physical = isPhysical(s.core_);
    if (auto space =
            physical
                ? unoffered(req->Translation, {kPanTiltTranslationSpace, kPanTiltFovSpace},
                            kZoomTranslationSpace)
                : unoffered(req->Translation, {kPanTiltTranslationSpace}, kZoomTranslationSpace);
        !space.empty())
      return spaceNotSupported(space);
    if (auto space = unofferedSpeed(req->Speed); !space.empty()) return spaceNotSupported(space);
    PTZState* state = &head->state;

    if (physical) {
      const auto rates = ratesOf(req->Speed, head->defaultSpeed);
      const auto& pt = req->Translation.PanTilt;
      const auto& z = req->Translation.Zoom;
      movePhysically(s, *head, lock, [&](ptz::HeadTravel& t, ptz::MotionTime now) {
        using ptz::kPan, ptz::kTilt, ptz::kZoom;
        if (pt) {
          // In the field-of-view space, ±1 is the whole field at the zoom the head has now; pan
          // and tilt positions are degrees.
          const bool fov = pt->Space == kPanTiltFovSpace;
          const double zoomNow = t[kZoom].at(now);
          const double dx = fov ? pt->X * ptz::horizontalFov(zoomNow) : pt->X;
          const double dy = fov ? pt->Y * ptz::verticalFov(zoomNow) : pt->Y;
          t[kPan] = ptz::travelTo(t[kPan], t[kPan].at(now) + dx, rates[kPan], kPanLimits, now);
          t[kTilt] = ptz::travelTo(t[kTilt], t[kTilt].at(now) + dy, rates[kTilt], kTiltLimits, now);
        }
        if (z)
          t[kZoom] =
              ptz::travelTo(t[kZoom], t[kZoom].at(now) + z->X, rates[kZoom], kZoomLimits, now);
      });
      return ptz::RelativeMoveResponse{};
    }

    PTZPosition& p = state->Position;
    if (const auto& pt = req->Translation.PanTilt) {
      p.Pan += pt->X;
      p.Tilt += pt->Y;
    }
    if (const auto& z = req->Translation.Zoom) p.Zoom += z->X;
    // Every axis, translated or not, so that a relative move pulls earlier absolute moves in range.
    p.Pan = clamp(p.Pan, kPanLimits.Min, kPanLimits.Max);
    p.Tilt = clamp(p.Tilt, kTiltLimits.Min, kTiltLimits.Max);
    p.Zoom = clamp(p.Zoom, kZoomLimits.Min, kZoomLimits.Max);
    state->Moving = true;
    state->LastUpdate = s.core_.now();
    s.startSettle(*head, kMoveSettle);
    return ptz::RelativeMoveResponse{};
  }

  static soap::Outcome HandleStop(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::StopRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    PTZState* state = &head->state;

    // Naming no axis stops them all.
    const bool all = !req->PanTilt && !req->Zoom;
    if (isPhysical(s.core_)) {
      movePhysically(s, *head, lock, [&](ptz::HeadTravel& t, ptz::MotionTime now) {
        if (req->PanTilt || all) {
          t[ptz::kPan] = ptz::restAt(t[ptz::kPan], now);
          t[ptz::kTilt] = ptz::restAt(t[ptz::kTilt], now);
        }
        if (req->Zoom || all) t[ptz::kZoom] = ptz::restAt(t[ptz::kZoom], now);
      });
      return ptz::StopResponse{};
    }
    if (req->PanTilt || all) state->PanMoving = state->TiltMoving = false;
    if (req->Zoom || all) state->ZoomMoving = false;
    state->Moving = state->PanMoving || state->TiltMoving || state->ZoomMoving;
    state->LastUpdate = s.core_.now();
    return ptz::StopResponse{};
  }

  static soap::Outcome HandleGetStatus(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetStatusRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::shared_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    const PTZState* state = &head->state;

    ptz::GetStatusResponse response;
    ptz::PTZStatus& status = response.PTZStatus;
    PTZPosition position = state->Position;
    bool panTiltMoving = state->PanMoving || state->TiltMoving;
    bool zoomMoving = state->ZoomMoving;
    if (isPhysical(s.core_)) {
      // Where the travel has the head now, whether or not its timer has fired yet.
      const ptz::MotionTime now = s.motionNow_();
      const ptz::HeadTravel& t = head->travel;
      position = ptz::positionAt(t, now);
      panTiltMoving = t[ptz::kPan].movingAt(now) || t[ptz::kTilt].movingAt(now);
      zoomMoving = t[ptz::kZoom].movingAt(now);
    }
    status.Position.PanTilt =
        ptz::Vector2D{position.Pan, position.Tilt, soap::kPanTiltPositionSpace};
    status.Position.Zoom = ptz::Vector1D{position.Zoom, soap::kZoomPositionSpace};
    status.MoveStatus.PanTilt = getMoveStatusString(panTiltMoving);
    status.MoveStatus.Zoom = getMoveStatusString(zoomMoving);
    status.UTCTime = soap::UtcTimestamp(s.core_.now());
    return response;
  }

  static soap::Outcome HandleGetPresets(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetPresetsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    // A profile without a head is told so from the configuration, without waiting for the lock.
    const ProfileConfig* profile = s.core_.findProfile(req->ProfileToken);
    if (!profile || !profile->PTZ) return notSupported(s.core_, req->ProfileToken);

    ptz::GetPresetsResponse response;
    std::shared_lock lock(s.mutex_);
    const PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);
    response.Preset.reserve(state->Presets.size());
    for (const Preset& preset : state->Presets) {
      const PTZPosition& p = preset.Position;
      response.Preset.push_back(ptz::PTZPreset{
          preset.Token, preset.Name,
          ptz::PTZVector{ptz::Vector2D{p.Pan, p.Tilt, {}}, ptz::Vector1D{p.Zoom, {}}}});
    }
    return response;
  }

  static soap::Outcome HandleGotoPreset(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GotoPresetRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* profile = s.core_.findProfile(req->ProfileToken);
    if (!profile || !profile->PTZ) return notSupported(s.core_, req->ProfileToken);

    {
      std::unique_lock lock(s.mutex_);
      // Every profile with a head has a state under its token; checked all the same rather than
      // trusted, since a missing entry would otherwise be a null dereference.
      PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
      if (!head) return notSupported(s.core_, req->ProfileToken);
      auto preset = findPreset(head->state.Presets, req->PresetToken);
      if (preset == head->state.Presets.end()) return presetNotFound(req->PresetToken);
      if (auto space = unofferedSpeed(req->Speed); !space.empty()) return spaceNotSupported(space);
      if (isPhysical(s.core_)) {
        // Announced on arrival, unless a later move or Stop comes first.
        const PTZPosition target = preset->Position;
        const auto rates = ratesOf(req->Speed, head->defaultSpeed);
        movePhysically(s, *head, lock, [&](ptz::HeadTravel&, ptz::MotionTime now) {
          travelTo(*head, target, rates, now);
          head->arrivingPreset = req->PresetToken;
        });
        return ptz::GotoPresetResponse{};
      }
      moveTo(&head->state, preset->Position, s.core_);
      s.startSettle(*head, kPresetSettle);
    }
    if (s.presetInvoked_) s.presetInvoked_(req->ProfileToken, req->PresetToken);
    return ptz::GotoPresetResponse{};
  }

  // A token names the preset to overwrite with the current position (and the name, when one is
  // given); without one, a new preset is made at the current position.
  static soap::Outcome HandleSetPreset(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::SetPresetRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const std::optional<std::string>& name = req->PresetName;
    if (name && !validPresetName(*name))
      return soap::Outcome::Failure("invalid preset name: " + *name, soap::ter::kInvalidPresetName);

    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    PTZState* state = &head->state;
    const PTZPosition here = s.positionNow(*head);
    std::vector<Preset>& presets = state->Presets;
    auto target = presets.end();
    if (req->PresetToken) {
      target = findPreset(presets, *req->PresetToken);
      if (target == presets.end()) return presetNotFound(*req->PresetToken);
    }
    if (name) {
      for (auto it = presets.begin(); it != presets.end(); ++it)
        if (it != target && it->Name == *name)
          return soap::Outcome::Failure("preset name in use: " + *name, soap::ter::kPresetExist);
    }
    if (target != presets.end()) {
      target->Position = here;
      if (name) target->Name = *name;
      return ptz::SetPresetResponse{target->Token};
    }

    if (static_cast<int64_t>(presets.size()) >= state->MaxPresets)
      return soap::Outcome::Failure("too many presets for profile: " + req->ProfileToken,
                                    soap::ter::kTooManyPresets);
    std::string token;
    do {
      token = state->PresetStem + std::to_string(state->NextPreset++);
    } while (findPreset(presets, token) != presets.end());
    presets.push_back(Preset{token, name.value_or(token), here});
    return ptz::SetPresetResponse{std::move(token)};
  }

  static soap::Outcome HandleRemovePreset(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::RemovePresetRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);
    auto preset = findPreset(state->Presets, req->PresetToken);
    if (preset == state->Presets.end()) return presetNotFound(req->PresetToken);
    state->Presets.erase(preset);
    return ptz::RemovePresetResponse{};
  }

  static soap::Outcome HandleSetHomePosition(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::SetHomePositionRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    head->state.Home = s.positionNow(*head);
    return ptz::SetHomePositionResponse{};
  }

  static soap::Outcome HandleGotoHomePosition(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GotoHomePositionRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(s.mutex_);
    PTZHead* head = findHeadOf(s.heads_, req->ProfileToken);
    if (!head) return notSupported(s.core_, req->ProfileToken);
    if (auto space = unofferedSpeed(req->Speed); !space.empty()) return spaceNotSupported(space);
    if (isPhysical(s.core_)) {
      const PTZPosition target = head->state.Home;
      const auto rates = ratesOf(req->Speed, head->defaultSpeed);
      movePhysically(s, *head, lock, [&](ptz::HeadTravel&, ptz::MotionTime now) {
        travelTo(*head, target, rates, now);
      });
      return ptz::GotoHomePositionResponse{};
    }
    moveTo(&head->state, head->state.Home, s.core_);
    s.startSettle(*head, kPresetSettle);
    return ptz::GotoHomePositionResponse{};
  }

  // The operations below read only the configuration, which never changes: no lock.
  static soap::Outcome HandleGetServiceCapabilities(PTZService&, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetServiceCapabilitiesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    return ptz::GetServiceCapabilitiesResponse{ptzCapabilities()};
  }

  static soap::Outcome HandleGetNodes(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetNodesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    return soap::Outcome::Prepared(s.nodesAnswer_.get([&] { return nodes(s.core_.config()); }));
  }
  static ptz::GetNodesResponse nodes(const Config& c) {
    ptz::GetNodesResponse response;
    const bool physical = c.PTZMotion == PTZMotionMode::Physical;
    for (const ProfileConfig& p : c.Profiles)
      if (p.PTZ) response.PTZNode.push_back(node(p, physical));
    return response;
  }

  static soap::Outcome HandleGetNode(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetNodeRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* profile = findHead(s.core_, req->NodeToken);
    if (!profile)
      return soap::Outcome::Failure("PTZ node not found: " + req->NodeToken, soap::ter::kNoEntity);
    return ptz::GetNodeResponse{node(*profile, isPhysical(s.core_))};
  }

  static soap::Outcome HandleGetConfigurations(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetConfigurationsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    return soap::Outcome::Prepared(
        s.configurationsAnswer_.get([&] { return configurations(s.core_.config()); }));
  }
  static ptz::GetConfigurationsResponse configurations(const Config& c) {
    ptz::GetConfigurationsResponse response;
    for (const ProfileConfig& p : c.Profiles)
      if (p.PTZ) response.PTZConfiguration.push_back(ptzConfiguration(p));
    return response;
  }

  static soap::Outcome HandleGetConfiguration(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetConfigurationRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* profile = findHead(s.core_, req->PTZConfigurationToken);
    if (!profile) return configurationNotFound(req->PTZConfigurationToken);
    return ptz::GetConfigurationResponse{ptzConfiguration(*profile)};
  }

  static soap::Outcome HandleGetConfigurationOptions(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetConfigurationOptionsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    if (!findHead(s.core_, req->ConfigurationToken))
      return configurationNotFound(req->ConfigurationToken);
    return ptz::GetConfigurationOptionsResponse{
        ptz::PTZConfigurationOptions{supportedSpaces(isPhysical(s.core_)),
                                     {std::string(kMinTimeout), std::string(kMaxTimeout)}}};
  }

  static soap::Outcome configurationNotFound(const std::string& token) {
    return soap::Outcome::Failure("PTZ configuration not found: " + token, soap::ter::kNoConfig);
  }

  static constexpr Row<PTZService> rows[] = {
      {"ContinuousMove", HandleContinuousMove},
      {"AbsoluteMove", HandleAbsoluteMove},
      {"RelativeMove", HandleRelativeMove},
      {"Stop", HandleStop},
      {"GetStatus", HandleGetStatus},
      {"GetPresets", HandleGetPresets},
      {"GotoPreset", HandleGotoPreset},
      {"SetPreset", HandleSetPreset},
      {"RemovePreset", HandleRemovePreset},
      {"SetHomePosition", HandleSetHomePosition},
      {"GotoHomePosition", HandleGotoHomePosition},
      {"GetServiceCapabilities", HandleGetServiceCapabilities},
      {"GetNodes", HandleGetNodes},
      {"GetNode", HandleGetNode},
      {"GetConfigurations", HandleGetConfigurations},
      {"GetConfiguration", HandleGetConfiguration},
      {"GetConfigurationOptions", HandleGetConfigurationOptions},
  };
};

std::span<const Row<PTZService>> PTZService::rows() { return Operations::rows; }

PTZService::PTZService(const Core& core, const boost::asio::any_io_executor& timerExecutor)
    : core_(core) {
  const auto now = core.now();
  const std::vector<ProfileConfig>& profiles = core.config().Profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const ProfileConfig& profile = profiles[i];
    if (!profile.PTZ) continue;
    // The first profile with a token is the one every lookup finds, so its presets are the ones.
    auto [it, made] = heads_.try_emplace(profile.Token, timerExecutor);
    if (!made) continue;
    PTZHead& head = it->second;
    head.profileToken = profile.Token;
    head.defaultSpeed = profile.PTZ->DefaultSpeed;
    PTZState& state = head.state;
    state.LastUpdate = now;
    state.Presets = profile.PTZ->Presets;
    // As the command names its presets, "preset_<profile number>_<n>", counting on after them.
    state.PresetStem = "preset_" + std::to_string(i) + "_";
    state.NextPreset = static_cast<int64_t>(profile.PTZ->Presets.size());
    state.MaxPresets = maxPresets(*profile.PTZ);
  }
}

std::map<std::string, PTZState> PTZService::heads() const {
  std::shared_lock lock(mutex_);
  std::map<std::string, PTZState> copy;
  for (const auto& [token, head] : heads_) copy.emplace(token, head.state);
  return copy;
}

std::size_t PTZService::pendingSettles() const {
  std::shared_lock lock(mutex_);
  std::size_t n = 0;
  for (const auto& [token, head] : heads_)
    for (const auto& queue : head.settles) n += queue.size();
  return n;
}

void PTZService::startSettle(PTZHead& head, std::size_t delay) {
  const auto due = std::chrono::steady_clock::now() + kSettleDelays[delay];
  bool earliest = true;
  for (const auto& queue : head.settles)
    if (!queue.empty() && queue.front() <= due) earliest = false;
  head.settles[delay].push_back(due);
  // A wait for an earlier settle re-arms for this one when it fires.
  if (!earliest) return;
  // Moving the expiry cancels a wait for a later settle; when none was cancelled, either none
  // was armed or its handler is already on its way, and that one re-arms.
  if (head.timer.expires_at(due) > 0 || !head.waiting) {
    head.timer.async_wait([this, &head](const boost::system::error_code& ec) { settle(head, ec); });
    head.waiting = true;
  }
}

void PTZService::armSettle(PTZHead& head) {
  const std::chrono::steady_clock::time_point* earliest = nullptr;
  for (const auto& queue : head.settles)
    if (!queue.empty() && (!earliest || queue.front() < *earliest)) earliest = &queue.front();
  if (!earliest) return;
  head.timer.expires_at(*earliest);
  head.timer.async_wait([this, &head](const boost::system::error_code& ec) { settle(head, ec); });
  head.waiting = true;
}

// Clears the flags for every settle now due, once, as each settle on its own would have.
void PTZService::settle(PTZHead& head, const boost::system::error_code& ec) {
  // Re-armed for an earlier settle, or the service is going: touch nothing.
  if (ec == boost::asio::error::operation_aborted) return;
  std::unique_lock lock(mutex_);
  head.waiting = false;
  const auto now = std::chrono::steady_clock::now();
  bool due = false;
  for (auto& queue : head.settles) {
    while (!queue.empty() && queue.front() <= now) {
      queue.pop_front();
      due = true;
    }
  }
  if (due) {
    PTZState& state = head.state;
    state.Moving = state.PanMoving = state.TiltMoving = state.ZoomMoving = false;
  }
  armSettle(head);
}

PTZPosition PTZService::positionNow(const PTZHead& head) const {
  return isPhysical(core_) ? ptz::positionAt(head.travel, motionNow_()) : head.state.Position;
}

std::string PTZService::observe(PTZHead& head, ptz::MotionTime now) {
  const ptz::HeadTravel& t = head.travel;
  PTZState& state = head.state;
  state.Position = ptz::positionAt(t, now);
  state.PanMoving = t[ptz::kPan].movingAt(now);
  state.TiltMoving = t[ptz::kTilt].movingAt(now);
  state.ZoomMoving = t[ptz::kZoom].movingAt(now);
  state.Moving = state.PanMoving || state.TiltMoving || state.ZoomMoving;
  std::string arrived;
  if (!state.Moving) arrived.swap(head.arrivingPreset);
  return arrived;
}

void PTZService::armArrival(PTZHead& head, ptz::MotionTime now) {
  std::optional<ptz::MotionTime> next;
  for (const ptz::AxisTravel& axis : head.travel)
    if (axis.movingAt(now) && (!next || axis.end < *next)) next = axis.end;
  // Idle, nothing waits at all.
  if (!next) {
    head.timer.cancel();
    head.waiting = false;
    return;
  }
  // A wait due no later stays: its handler looks again and arms for what is left, so a flood of
  // moves re-arms only for an arrival sooner than the one awaited.
  const auto due = std::chrono::steady_clock::now() + (*next - now);
  if (head.waiting && head.timer.expiry() <= due) return;
  head.timer.expires_at(due);
  head.waiting = true;
  head.timer.async_wait([this, &head](const boost::system::error_code& ec) { arrive(head, ec); });
}

// Whatever the plan was when the timer was armed, what counts is the travel now: a later move's
// axes are read as they are, never ended early.
void PTZService::arrive(PTZHead& head, const boost::system::error_code& ec) {
  // Re-armed for a sooner arrival, or idle, or the service is going: a later wait is not ours.
  if (ec == boost::asio::error::operation_aborted) return;
  std::unique_lock lock(mutex_);
  head.waiting = false;
  const ptz::MotionTime now = motionNow_();
  const std::string arrived = observe(head, now);
  armArrival(head, now);
  lock.unlock();
  announce(head.profileToken, arrived);
}

void PTZService::announce(const std::string& profileToken, const std::string& presetToken) const {
  if (!presetToken.empty() && presetInvoked_) presetInvoked_(profileToken, presetToken);
}

}  // namespace vcam
