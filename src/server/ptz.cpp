// The PTZ service: simulated pan/tilt/zoom motion, status and configured presets. Moves change the
// position at once; motion is only a set of flags, cleared by a Stop or by a settle timer.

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

struct Vector2D {
  double X = 0;
  double Y = 0;
  std::string Space;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &Vector2D::X),
      xml::attribute("y", &Vector2D::Y),
      xml::attribute("space", &Vector2D::Space, xml::omitEmpty),
  };
};

struct Vector1D {
  double X = 0;
  std::string Space;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &Vector1D::X),
      xml::attribute("space", &Vector1D::Space, xml::omitEmpty),
  };
};

struct PTZVector {
  std::optional<Vector2D> PanTilt;
  std::optional<Vector1D> Zoom;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "PanTilt", &PTZVector::PanTilt),
      xml::element(kTT, "Zoom", &PTZVector::Zoom),
  };
};

struct PTZMoveStatus {
  std::string PanTilt;
  std::string Zoom;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "PanTilt", &PTZMoveStatus::PanTilt, xml::omitEmpty),
      xml::element(kTT, "Zoom", &PTZMoveStatus::Zoom, xml::omitEmpty),
  };
};

struct PTZStatus {
  PTZVector Position;
  PTZMoveStatus MoveStatus;
  std::string UTCTime;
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

}  // namespace ptz

namespace {

constexpr std::chrono::milliseconds kMoveSettleDelay{500};
constexpr std::chrono::seconds kPresetSettleDelay{1};

// Plain comparisons on purpose: a NaN fails both and comes back unchanged.
double clamp(double value, double min, double max) {
  if (value < min) return min;
  if (value > max) return max;
  return value;
}

std::string getMoveStatusString(bool moving) { return moving ? "MOVING" : "IDLE"; }

// One text for both, but clients learn from the subcode whether the profile exists at all.
soap::Outcome notSupported(const Core& core, const std::string& profileToken) {
  return soap::Outcome::Failure(
      "PTZ not supported for profile: " + profileToken,
      core.findProfile(profileToken) ? soap::ter::kNoPTZProfile : soap::ter::kNoProfile);
}

PTZState* findState(std::unordered_map<std::string, PTZState>& table, const std::string& token) {
  auto it = table.find(token);
  return it == table.end() ? nullptr : &it->second;
}

// Called with the exclusive lock held. The timer is never cancelled: whenever it fires, it clears
// the flags, also those set by moves made after this one. The server stops its timers before the
// heads go, so a pending settle never finds its record gone.
void startSettle(Timers& timers, PTZState* state, Timers::Clock::duration delay) {
  timers.after(delay, [state] {
    std::unique_lock lock(ptzMutex);
    state->Moving = false;
    state->PanMoving = false;
    state->TiltMoving = false;
    state->ZoomMoving = false;
  });
}

// RFC 3339 in UTC, whole seconds, "Z" for the zone.
std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  const soap::DateTime dt = soap::ToDateTime(t, soap::Zone::UTC());
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(dt.Date.Year), static_cast<long long>(dt.Date.Month),
                static_cast<long long>(dt.Date.Day), static_cast<long long>(dt.Time.Hour),
                static_cast<long long>(dt.Time.Minute), static_cast<long long>(dt.Time.Second));
  return text;
}

}  // namespace

struct PTZService::Operations {
  static soap::Outcome HandleContinuousMove(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::ContinuousMoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(ptzMutex);
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);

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
    std::unique_lock lock(ptzMutex);
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);

    // Stored as given: absolute positions are not bounded.
    const auto& pt = req->Position.PanTilt;
    const auto& z = req->Position.Zoom;
    if (pt) {
      state->Position.Pan = pt->X;
      state->Position.Tilt = pt->Y;
    }
    if (z) state->Position.Zoom = z->X;
    state->Moving = true;
    state->PanMoving = state->TiltMoving = pt.has_value();
    state->ZoomMoving = z.has_value();
    state->LastUpdate = s.core_.now();
    startSettle(s.timers_, state, kMoveSettleDelay);
    return ptz::AbsoluteMoveResponse{};
  }

  static soap::Outcome HandleRelativeMove(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::RelativeMoveRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(ptzMutex);
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);

    PTZPosition& p = state->Position;
    if (const auto& pt = req->Translation.PanTilt) {
      p.Pan += pt->X;
      p.Tilt += pt->Y;
    }
    if (const auto& z = req->Translation.Zoom) p.Zoom += z->X;
    // Every axis, translated or not, so that a relative move pulls earlier absolute moves in range.
    p.Pan = clamp(p.Pan, -180, 180);
    p.Tilt = clamp(p.Tilt, -90, 90);
    p.Zoom = clamp(p.Zoom, 0, 1);
    state->Moving = true;
    state->LastUpdate = s.core_.now();
    startSettle(s.timers_, state, kMoveSettleDelay);
    return ptz::RelativeMoveResponse{};
  }

  static soap::Outcome HandleStop(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::StopRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::unique_lock lock(ptzMutex);
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);

    // Naming no axis stops them all.
    const bool all = !req->PanTilt && !req->Zoom;
    if (req->PanTilt || all) state->PanMoving = state->TiltMoving = false;
    if (req->Zoom || all) state->ZoomMoving = false;
    state->Moving = state->PanMoving || state->TiltMoving || state->ZoomMoving;
    state->LastUpdate = s.core_.now();
    return ptz::StopResponse{};
  }

  static soap::Outcome HandleGetStatus(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetStatusRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::shared_lock lock(ptzMutex);
    const PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);

    ptz::GetStatusResponse response;
    ptz::PTZStatus& status = response.PTZStatus;
    status.Position.PanTilt = ptz::Vector2D{state->Position.Pan, state->Position.Tilt,
                                            std::string(soap::kPanTiltPositionSpace)};
    status.Position.Zoom =
        ptz::Vector1D{state->Position.Zoom, std::string(soap::kZoomPositionSpace)};
    status.MoveStatus.PanTilt = getMoveStatusString(state->PanMoving || state->TiltMoving);
    status.MoveStatus.Zoom = getMoveStatusString(state->ZoomMoving);
    status.UTCTime = utcTimestamp(s.core_.now());
    return response;
  }

  static soap::Outcome HandleGetPresets(PTZService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<ptz::GetPresetsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    // Presets live in the configuration, which never changes: no lock.
    const ProfileConfig* profile = s.core_.findProfile(req->ProfileToken);
    if (!profile || !profile->PTZ) return notSupported(s.core_, req->ProfileToken);

    ptz::GetPresetsResponse response;
    response.Preset.reserve(profile->PTZ->Presets.size());
    for (const Preset& preset : profile->PTZ->Presets) {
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
    const Preset* preset = nullptr;
    for (const Preset& p : profile->PTZ->Presets) {
      if (p.Token == req->PresetToken) {
        preset = &p;
        break;
      }
    }
    if (!preset)
      return soap::Outcome::Failure("preset not found: " + req->PresetToken, soap::ter::kNoToken);

    std::unique_lock lock(ptzMutex);
    // Every profile with a head has a state under its token; checked all the same rather than
    // trusted, since a missing entry would otherwise be a null dereference.
    PTZState* state = findState(s.heads_, req->ProfileToken);
    if (!state) return notSupported(s.core_, req->ProfileToken);
    state->Position = preset->Position;
    state->Moving = state->PanMoving = state->TiltMoving = state->ZoomMoving = true;
    state->LastUpdate = s.core_.now();
    startSettle(s.timers_, state, kPresetSettleDelay);
    return ptz::GotoPresetResponse{};
  }

  static constexpr Row<PTZService> rows[] = {
      {"ContinuousMove", HandleContinuousMove}, {"AbsoluteMove", HandleAbsoluteMove},
      {"RelativeMove", HandleRelativeMove},     {"Stop", HandleStop},
      {"GetStatus", HandleGetStatus},           {"GetPresets", HandleGetPresets},
      {"GotoPreset", HandleGotoPreset},
  };
};

std::span<const Row<PTZService>> PTZService::rows() { return Operations::rows; }

// Process-wide: every Server shares it, and it outlives all of them.
std::shared_mutex ptzMutex;

PTZService::PTZService(const Core& core, Timers& timers) : core_(core), timers_(timers) {
  const auto now = core.now();
  for (const ProfileConfig& profile : core.config().Profiles) {
    if (!profile.PTZ) continue;
    PTZState state;
    state.LastUpdate = now;
    heads_.insert_or_assign(profile.Token, state);
  }
}

std::map<std::string, PTZState> PTZService::heads() const {
  std::shared_lock lock(ptzMutex);
  return {heads_.begin(), heads_.end()};
}

}  // namespace vcam
