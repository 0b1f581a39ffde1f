#include "video/backend.h"

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/base64.h"
#include "common/credentials.h"
#include "video/picture.h"
#include "video/snapshot_queue.h"

namespace vcam::video {
namespace {

// What the pictures and the server need; checked at start so that a missing plugin is one error
// line then, not a viewer's silent failure later.
constexpr const char* kElements[] = {"videotestsrc", "textoverlay", "x264enc", "rtph264pay",
                                     "jpegenc",      "appsrc",      "appsink"};

constexpr const char* kViewerPipeline =
    "( appsrc name=src format=time ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// A picture and its loops, shared by every stream that shows the same one (a fleet's cameras of
// one template: the burnt-in text names the profile, not the camera), and by their viewers'
// feeders, which may outlive the Video by the time GStreamer takes to tear their pipelines down.
struct Pictures {
  StreamSettings settings;  // of the first stream to show it; the picture depends on no other

  // What decides the picture and its encoding.
  static std::string key(const StreamSettings& s) {
    return s.Name + '\n' + std::to_string(s.Width) + 'x' + std::to_string(s.Height) + '@' +
           std::to_string(s.Framerate) + '/' + std::to_string(s.BitrateKbps) + '/' +
           std::to_string(s.GopLength) + '/' + s.H264Profile;
  }

  std::mutex mutex;  // guards what follows
  std::optional<Picture> base;
  std::unique_ptr<Loop> loops[2];  // calm, moving

  // The base picture, rendered on first use; null when it cannot be.
  const Picture* ensureBase(Error* error = nullptr) {
    if (!base) {
      auto rendered = renderBase(settings);
      if (!rendered) {
        if (error) *error = rendered.error();
        return nullptr;
      }
      base = std::move(*rendered);
    }
    return &*base;
  }
  Loop* loop(bool withMotion) {
    std::lock_guard lock(mutex);
    auto& slot = loops[withMotion ? 1 : 0];
    if (!slot) {
      const Picture* picture = ensureBase();
      if (!picture) return nullptr;
      slot = std::make_unique<Loop>(settings, *picture, withMotion);
    }
    return slot.get();
  }
  void wake() {
    std::lock_guard lock(mutex);
    for (auto& l : loops)
      if (l) l->wake();
  }
};

// One stream: its mount and motion, and the pictures it shows now. Its settings' mount, name,
// source, credentials and camera never change; the encoding is its pictures' settings.
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamSettings settings;
  std::shared_ptr<std::atomic<bool>> stopping;
  std::atomic<bool> moving{false};

  // The pictures new viewers and snapshots get; replaced whole by a reconfiguration.
  std::shared_ptr<Pictures> current() const {
    std::lock_guard lock(picturesMutex_);
    return pictures_;
  }
  void show(std::shared_ptr<Pictures> pictures) {
    std::lock_guard lock(picturesMutex_);
    pictures_ = std::move(pictures);
  }

 private:
  mutable std::mutex picturesMutex_;
  std::shared_ptr<Pictures> pictures_;
};

// One viewer's place in the loops: each viewer starts on a key frame and counts its own time, in
// the pictures it started with.
struct Feeder {
  std::shared_ptr<StreamState> stream;
  std::shared_ptr<Pictures> pictures;
  Loop* loop = nullptr;
  std::size_t index = 0;
  guint64 count = 0;
};

void needData(GstAppSrc* src, guint /*length*/, gpointer data) {
  auto& f = *static_cast<Feeder*>(data);
  StreamState& s = *f.stream;
  GstBuffer* frame = nullptr;
  for (int attempt = 0; attempt < 2 && !frame; ++attempt) {
    // A loop is one GOP: its start is where a viewer may change to the other loop.
    if (f.index == 0 || !f.loop) f.loop = f.pictures->loop(s.moving.load());
    if (!f.loop) break;
    const Loop::Next next = f.loop->frame(f.index, &frame, *s.stopping);
    if (next == Loop::Next::End) f.index = 0;
    if (next == Loop::Next::Failed) break;
  }
  if (!frame) {
    gst_app_src_end_of_stream(src);
    return;
  }
  const int fps = std::max(1, f.pictures->settings.Framerate);
  // A shallow copy: the encoded bytes are shared, only the timestamps are this viewer's.
  GstBuffer* out = gst_buffer_copy(frame);
  gst_buffer_unref(frame);
  GST_BUFFER_PTS(out) = gst_util_uint64_scale(f.count, GST_SECOND, fps);
  GST_BUFFER_DTS(out) = GST_BUFFER_PTS(out);
  GST_BUFFER_DURATION(out) = gst_util_uint64_scale(1, GST_SECOND, fps);
  ++f.count;
  ++f.index;
  gst_app_src_push_buffer(src, out);
}

// A DESCRIBE answer's SDP as the device's own: the session and the tool named after the device,
// and beside the parameter sets the profile and level they hold (bytes 1 to 3 of the SPS), which
// the payloader names only for AVC input. Lines not concerned are kept as they are.
std::string deviceSdp(std::string_view sdp, const std::string& deviceName) {
  std::string out;
  out.reserve(sdp.size() + deviceName.size() * 2 + 32);
  while (!sdp.empty()) {
    const std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end == std::string_view::npos ? sdp.size() : end + 1);
    sdp.remove_prefix(line.size());
    const std::string_view eol = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
    line.remove_suffix(eol.size());
    constexpr std::string_view kSets = "sprop-parameter-sets=";
    if (line.starts_with("s=")) {
      out.append("s=").append(deviceName);
    } else if (line.starts_with("a=tool:")) {
      out.append("a=tool:").append(deviceName);
    } else if (const std::size_t sets = line.find(kSets);
               line.starts_with("a=fmtp:") && sets != std::string_view::npos &&
               line.find("profile-level-id=") == std::string_view::npos) {
      const std::string_view rest = line.substr(sets + kSets.size());
      const std::optional<std::string> sps = decodeBase64(rest.substr(0, rest.find_first_of(",;")));
      out.append(line.substr(0, sets));
      if (sps && sps->size() >= 4 && (sps->front() & 0x1f) == 7) {  // NAL type 7: an SPS
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*sps)[i]); };
        char id[32];
        std::snprintf(id, sizeof id, "profile-level-id=%02x%02x%02x;", byte(1), byte(2), byte(3));
        out.append(id);
      }
      out.append(line.substr(sets));
    } else {
      out.append(line);
    }
    out.append(eol);
  }
  return out;
}

gboolean cleanupSessions(gpointer pool) {
  gst_rtsp_session_pool_cleanup(static_cast<GstRTSPSessionPool*>(pool));
  return G_SOURCE_CONTINUE;
}

// A JPEG of the stream's picture now; on the snapshot thread.
Result<std::string> snapshotOf(StreamState& s) {
  const std::shared_ptr<Pictures> pictures = s.current();
  const Picture* base = nullptr;
  {
    std::lock_guard lock(pictures->mutex);
    Error error;
    base = pictures->ensureBase(&error);
    if (!base) return error;
  }
  // The base is rendered once and never changed after, so it is read without the lock.
  // The loops' phase by the wall clock, so that successive snapshots differ as the streams do.
  const StreamSettings& shown = pictures->settings;
  const int fps = std::max(1, shown.Framerate);
  const int length = std::clamp(shown.GopLength > 0 ? shown.GopLength : fps, 1, 10 * fps);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const double period = 1000.0 * length / fps;
  const double phase = std::fmod(static_cast<double>(ms), period) / period;
  return encodeJpeg(*base, drawFrame(*base, phase, s.moving), s.settings.SnapshotQuality,
                    *s.stopping);
}

}  // namespace

// The device's pictures on GStreamer.
class RtspVideo final : public Backend {
 public:
  explicit RtspVideo(Settings settings) : settings_(std::move(settings)) {
    std::map<std::string, std::shared_ptr<Pictures>> shown;
    for (const StreamSettings& s : settings_.Streams) {
      auto state = std::make_shared<StreamState>();
      state->settings = s;
      state->stopping = stopping_;
      auto& pictures = shown[Pictures::key(s)];
      if (!pictures) {
        pictures = std::make_shared<Pictures>();
        pictures->settings = s;
      }
      state->show(pictures);
      streams_.push_back(std::move(state));
    }
  }
  ~RtspVideo() override { stop(); }

  Error start() override;
  void stop() override;
  void adopt(int fd, const std::string& ip, std::uint16_t port) override;

  // The camera a mount belongs to.
  const std::string& cameraOf(const std::string& mount) const {
    static const std::string none;
    for (const auto& s : streams_)
      if (s->settings.Path == mount) return s->settings.Camera;
    return none;
  }

  StreamState* find(std::string_view path) const {
    for (const auto& s : streams_)
      if (s->settings.Path == path) return s.get();
    return nullptr;
  }
  void setMotion(const std::string& token, bool moving) override {
    for (const auto& s : streams_)
      if (s->settings.SourceToken == token) s->moving = moving;
  }
  bool moving(const std::string& token) const override {
    for (const auto& s : streams_)
      if (s->settings.SourceToken == token) return s->moving;
    return false;
  }
  bool reconfigure(const StreamSettings& settings) override;
  bool snapshot(std::string_view path, SnapshotDone done) override;
  int snapshotsInFlight() const override { return snapshots_.inFlight(); }
  int viewers(std::string_view path) const override {
    std::lock_guard lock(admittedMutex_);
    return static_cast<int>(std::count_if(admitted_.begin(), admitted_.end(),
                                          [&](const auto& a) { return a.mount == path; }));
  }
  int viewers() const override {
    std::lock_guard lock(admittedMutex_);
    return static_cast<int>(admitted_.size());
  }
  int loops() const override {
    std::set<const Pictures*> seen;
    int n = 0;
    for (const auto& s : streams_) {
      const std::shared_ptr<Pictures> pictures = s->current();
      if (!seen.insert(pictures.get()).second) continue;
      std::lock_guard lock(pictures->mutex);
      for (const auto& l : pictures->loops) n += l ? 1 : 0;
    }
    return n;
  }

 private:
  static void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data);
  static void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data);
  static GstRTSPStatusCode onPreSetup(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
  static void onSetup(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
  static void onNewSession(GstRTSPClient* client, GstRTSPSession* session, gpointer data);
  static void onTeardown(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
  static void onClosed(GstRTSPClient* client, gpointer data);
  static void onSendMessage(GstRTSPClient* client, GstRTSPContext* ctx, GstRTSPMessage* message,
                            gpointer data);
  static void onSessionRemoved(GstRTSPSessionPool* pool, GstRTSPSession* session, gpointer data);

  // What a client's signals reach the device through. Clients run on GStreamer's own pool
  // threads and may signal (a late "closed") after stop; stop severs the guard first, and a
  // handler holds its lock while it uses the device, so none outlives it.
  struct ClientGuard {
    std::mutex mutex;
    RtspVideo* impl = nullptr;
  };
  using GuardHandle = std::shared_ptr<ClientGuard>;
  void connectGuarded(gpointer instance, const char* signal, GCallback handler);

  // The mount a request's path falls under ("/stream0/stream=0" is under "/stream0").
  const std::string* mountOf(const char* path) const {
    if (!path) return nullptr;
    const std::string_view p(path);
    for (const auto& s : streams_) {
      const std::string& m = s->settings.Path;
      if (p.substr(0, m.size()) == m && (p.size() == m.size() || p[m.size()] == '/')) return &m;
    }
    return nullptr;
  }

  Settings settings_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<StreamState>> streams_;
  // Pictures a reconfiguration replaced, while viewers still play them: stop wakes them too.
  std::mutex replacedMutex_;
  std::vector<std::weak_ptr<Pictures>> replaced_;

  std::mutex lifeMutex_;  // start and stop
  bool started_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  GSource* sessionWatch_ = nullptr;
  std::thread thread_;
  GuardHandle guard_;
  SnapshotQueue snapshots_;

  // Viewers admitted by SETUP: which client watches which mount, in which session once the SETUP
  // has made it. A slot is freed by TEARDOWN, by the client's close, or by its session's end at
  // the time-out, whichever comes first: a client that keeps its connection but lets its session
  // lapse no longer holds it.
  struct Admission {
    GstRTSPClient* client = nullptr;
    std::string mount;
    std::string camera;   // the mount's, so that counting a camera's viewers scans no streams
    std::string session;  // empty until the SETUP has succeeded
  };
  mutable std::mutex admittedMutex_;
  std::vector<Admission> admitted_;
  Admission* admission(GstRTSPClient* client, const std::string& mount) {
    for (auto& a : admitted_)
      if (a.client == client && a.mount == mount) return &a;
    return nullptr;
  }
};

Error RtspVideo::start() {
  std::lock_guard life(lifeMutex_);
  if (started_) return Error("rtsp: already started");
  GError* initError = nullptr;
  if (!gst_init_check(nullptr, nullptr, &initError))
    return Error("rtsp: cannot initialise GStreamer: " + takeMessage(initError));
  for (const char* name : kElements) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return Error(std::string("rtsp: GStreamer element missing: ") + name);
    gst_object_unref(factory);
  }

  for (const auto& s : streams_)
    if (!h264Encoding(s->settings.H264Profile))
      return Error("rtsp: stream " + s->settings.Path + ": H.264 profile \"" +
                   s->settings.H264Profile + "\" is not one of Baseline, Main, High");

  // The server listens on nothing: the front accepts and hands each connection over (adopt).
  GstRTSPServer* server = gst_rtsp_server_new();
  guard_ = std::make_shared<ClientGuard>();
  guard_->impl = this;
  // One role per distinct user and password. Every stream has credentials or none does: GStreamer
  // answers a stream anyone may watch, on a server that asks for credentials, only by treating
  // everyone as a user, and then refuses the other streams with 404 where a player needs 401.
  std::map<std::string, std::string> passwords;  // user -> password
  std::map<std::pair<std::string, std::string>, std::string> roles;
  std::size_t open = 0;
  for (const auto& s : streams_) {
    const StreamSettings& st = s->settings;
    if (!credentialsSet(st.Username, st.Password)) {
      ++open;
      continue;
    }
    auto [at, fresh] = passwords.emplace(st.Username, st.Password);
    if (!fresh && at->second != st.Password) {
      g_object_unref(server);
      return Error("rtsp: user \"" + st.Username + "\" has two passwords");
    }
    roles.emplace(std::pair{st.Username, st.Password}, "viewer" + std::to_string(roles.size()));
  }
  if (!roles.empty() && open > 0) {
    g_object_unref(server);
    return Error(
        "rtsp: some streams have credentials and some none; give every camera its own or none");
  }
  if (!roles.empty()) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(auth, settings_.ServerName.c_str());
    for (const auto& [credentials, role] : roles) {
      GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING,
                                               role.c_str(), nullptr);
      gst_rtsp_auth_add_digest(auth, credentials.first.c_str(), credentials.second.c_str(), token);
      gst_rtsp_token_unref(token);
    }
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
  }
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  for (const auto& s : streams_) {
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, kViewerPipeline);
    // A media per viewer: each starts on a key frame at once, and the loop's bytes are shared.
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    if (!roles.empty()) {
      const StreamSettings& st = s->settings;
      const std::string& role = roles.at({st.Username, st.Password});
      gst_rtsp_media_factory_add_role(factory, role.c_str(), GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                      G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                      G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    // The factory may outlive the device on a client's thread: its handler holds the state.
    g_signal_connect_data(
        factory, "media-configure", G_CALLBACK(onMediaConfigure),
        new std::shared_ptr<StreamState>(s),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<StreamState>*>(data); },
        GConnectFlags(0));
    gst_rtsp_mount_points_add_factory(mounts, s->settings.Path.c_str(), factory);
  }
  g_object_unref(mounts);
  g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), this);

  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Sessions of viewers who vanished without a TEARDOWN, or who never played, end at their
  // time-out, and their pipelines and viewer slots with them. Looked for once a second: the pool's
  // own watch computes its wake-up only when it last ran, so it slept through sessions made after.
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  sessionWatch_ = g_timeout_source_new_seconds(1);
  g_source_set_callback(sessionWatch_, cleanupSessions, pool, g_object_unref);
  g_source_attach(sessionWatch_, context_);
  connectGuarded(pool, "session-removed", G_CALLBACK(onSessionRemoved));
  server_ = server;
  stopping_->store(false);
  started_ = true;
  snapshots_.start();
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  return Error();
}

void RtspVideo::stop() {
  std::lock_guard life(lifeMutex_);
  if (!started_) return;
  stopping_->store(true);
  // First, so that the answers still waiting go out while the HTTP side still serves them.
  snapshots_.stop();
  {
    std::lock_guard severed(guard_->mutex);
    guard_->impl = nullptr;
  }
  for (const auto& s : streams_) s->current()->wake();
  {
    std::lock_guard lock(replacedMutex_);
    for (const auto& weak : replaced_)
      if (auto pictures = weak.lock()) pictures->wake();
  }
  // On the server's own thread: drop every session and client, stop accepting, end the loop.
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<RtspVideo*>(data);
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server_);
        // Each session's media is stopped before the session and its client go, as a TEARDOWN
        // does: a stream still pushing to a viewer's channels while its client closes trips the
        // RTSP server's own checks.
        g_list_free_full(gst_rtsp_session_pool_filter(
                             pool,
                             [](GstRTSPSessionPool*, GstRTSPSession* session, gpointer) {
                               g_list_free_full(
                                   gst_rtsp_session_filter(
                                       session,
                                       [](GstRTSPSession*, GstRTSPSessionMedia* media, gpointer) {
                                         gst_rtsp_session_media_set_state(media, GST_STATE_NULL);
                                         return GST_RTSP_FILTER_REMOVE;
                                       },
                                       nullptr),
                                   g_object_unref);
                               return GST_RTSP_FILTER_REMOVE;
                             },
                             nullptr),
                         g_object_unref);
        g_object_unref(pool);
        g_list_free_full(
            gst_rtsp_server_client_filter(
                self->server_,
                [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; },
                nullptr),
            g_object_unref);
        g_source_destroy(self->sessionWatch_);
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
  thread_.join();
  g_source_unref(sessionWatch_);
  sessionWatch_ = nullptr;
  g_object_unref(server_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  server_ = nullptr;
  loop_ = nullptr;
  context_ = nullptr;
  started_ = false;
  std::lock_guard lock(admittedMutex_);
  admitted_.clear();
}

// The new pictures are those of another stream that shows the same (a fleet's cameras changed
// alike share theirs), else new ones, encoded on their first viewer's demand as at start.
bool RtspVideo::reconfigure(const StreamSettings& settings) {
  StreamState* target = find(settings.Path);
  if (!target) return false;
  StreamSettings next = target->settings;
  next.Width = settings.Width;
  next.Height = settings.Height;
  next.Framerate = settings.Framerate;
  next.BitrateKbps = settings.BitrateKbps;
  next.GopLength = settings.GopLength;
  next.H264Profile = settings.H264Profile;
  const std::string key = Pictures::key(next);
  std::shared_ptr<Pictures> pictures;
  for (const auto& s : streams_) {
    std::shared_ptr<Pictures> shown = s->current();
    if (Pictures::key(shown->settings) == key) {
      pictures = std::move(shown);
      break;
    }
  }
  if (!pictures) {
    pictures = std::make_shared<Pictures>();
    pictures->settings = next;
  }
  std::lock_guard lock(replacedMutex_);
  std::erase_if(replaced_, [](const std::weak_ptr<Pictures>& p) { return p.expired(); });
  replaced_.push_back(target->current());
  target->show(std::move(pictures));
  return true;
}

bool RtspVideo::snapshot(std::string_view path, SnapshotDone done) {
  StreamState* s = find(path);
  if (!s) {
    done(Error("video: no stream at " + std::string(path)));
    return true;
  }
  return snapshots_.push([s] { return snapshotOf(*s); }, std::move(done));
}

void RtspVideo::onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  StreamState* state = static_cast<std::shared_ptr<StreamState>*>(data)->get();
  GstElement* bin = gst_rtsp_media_get_element(media);
  GstElement* src = gst_bin_get_by_name(GST_BIN(bin), "src");
  gst_object_unref(bin);
  if (!src) return;
  // The pictures now are this viewer's for its whole session.
  std::shared_ptr<Pictures> pictures = state->current();
  const StreamSettings& s = pictures->settings;
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                      "alignment", G_TYPE_STRING, "au", "width", G_TYPE_INT,
                                      s.Width, "height", G_TYPE_INT, s.Height, "framerate",
                                      GST_TYPE_FRACTION, std::max(1, s.Framerate), 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  gst_caps_unref(caps);
  // A few frames ahead at most: the pipeline paces them out by its clock.
  gst_app_src_set_max_bytes(GST_APP_SRC(src), 64 * 1024);

  // The feeder holds the stream's state and goes with the media.
  auto* feeder = new Feeder{state->shared_from_this(), std::move(pictures)};
  g_object_set_data_full(G_OBJECT(media), "vcam-feeder", feeder,
                         [](gpointer f) { delete static_cast<Feeder*>(f); });
  g_signal_connect(src, "need-data", G_CALLBACK(needData), feeder);
  gst_object_unref(src);
}

void RtspVideo::adopt(int fd, const std::string& ip, std::uint16_t port) {
  struct Connection {
    RtspVideo* self;
    int fd;
    std::string ip;
    std::uint16_t port;
  };
  std::lock_guard life(lifeMutex_);
  if (!started_) {
    ::close(fd);
    return;
  }
  // On the server's own thread, where its clients are made; a connection the loop never got to
  // (it ended first) is closed with the job.
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<Connection*>(data);
        GError* error = nullptr;
        GSocket* socket = g_socket_new_from_fd(c.fd, &error);
        if (!socket) {
          g_clear_error(&error);
          return G_SOURCE_REMOVE;
        }
        c.fd = -1;  // the socket's now, and the server's with it
        gst_rtsp_server_transfer_connection(c.self->server_, socket, c.ip.c_str(), c.port, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Connection{this, fd, ip, port},
      [](gpointer data) {
        auto* c = static_cast<Connection*>(data);
        if (c->fd >= 0) ::close(c->fd);
        delete c;
      });
}

void RtspVideo::connectGuarded(gpointer instance, const char* signal, GCallback handler) {
  g_signal_connect_data(
      instance, signal, handler, new GuardHandle(guard_),
      [](gpointer data, GClosure*) { delete static_cast<GuardHandle*>(data); }, GConnectFlags(0));
}

void RtspVideo::onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  auto& self = *static_cast<RtspVideo*>(data);
  self.connectGuarded(client, "pre-setup-request", G_CALLBACK(onPreSetup));
  self.connectGuarded(client, "setup-request", G_CALLBACK(onSetup));
  self.connectGuarded(client, "new-session", G_CALLBACK(onNewSession));
  self.connectGuarded(client, "teardown-request", G_CALLBACK(onTeardown));
  self.connectGuarded(client, "closed", G_CALLBACK(onClosed));
  self.connectGuarded(client, "send-message", G_CALLBACK(onSendMessage));
}

GstRTSPStatusCode RtspVideo::onPreSetup(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl) return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  RtspVideo& self = *guard.impl;
  const std::string* mount = self.mountOf(ctx && ctx->uri ? ctx->uri->abspath : nullptr);
  if (!mount) return GST_RTSP_STS_OK;  // not ours to count; the server answers it
  std::lock_guard lock(self.admittedMutex_);
  if (self.admission(client, *mount)) return GST_RTSP_STS_OK;
  const std::string& camera = self.cameraOf(*mount);
  const auto onMount = std::count_if(self.admitted_.begin(), self.admitted_.end(),
                                     [&](const Admission& a) { return a.mount == *mount; });
  const auto onCamera = std::count_if(self.admitted_.begin(), self.admitted_.end(),
                                      [&](const Admission& a) { return a.camera == camera; });
  if (onMount >= self.settings_.MaxViewersPerStream || onCamera >= self.settings_.MaxViewers)
    return GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
  self.admitted_.push_back({client, *mount, camera, {}});
  return GST_RTSP_STS_OK;
}

void RtspVideo::onSetup(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl || !ctx || !ctx->session) return;
  RtspVideo& self = *guard.impl;
  const std::string* mount = self.mountOf(ctx->uri ? ctx->uri->abspath : nullptr);
  if (!mount) return;
  std::lock_guard lock(self.admittedMutex_);
  if (Admission* a = self.admission(client, *mount))
    a->session = gst_rtsp_session_get_sessionid(ctx->session);
}

void RtspVideo::onNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl || !session) return;
  gst_rtsp_session_set_timeout(
      session, static_cast<guint>(std::max(1, guard.impl->settings_.SessionTimeout)));
}

void RtspVideo::onTeardown(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl) return;
  RtspVideo& self = *guard.impl;
  const std::string* mount = self.mountOf(ctx && ctx->uri ? ctx->uri->abspath : nullptr);
  if (!mount) return;
  std::lock_guard lock(self.admittedMutex_);
  std::erase_if(self.admitted_,
                [&](const Admission& a) { return a.client == client && a.mount == *mount; });
}

void RtspVideo::onClosed(GstRTSPClient* client, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl) return;
  RtspVideo& self = *guard.impl;
  std::lock_guard lock(self.admittedMutex_);
  std::erase_if(self.admitted_, [&](const Admission& a) { return a.client == client; });
}

void RtspVideo::onSessionRemoved(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl || !session) return;
  RtspVideo& self = *guard.impl;
  const std::string id = gst_rtsp_session_get_sessionid(session);
  std::lock_guard lock(self.admittedMutex_);
  std::erase_if(self.admitted_, [&](const Admission& a) { return a.session == id; });
}

// Every answer names the device, not the library, and so does a DESCRIBE's SDP.
void RtspVideo::onSendMessage(GstRTSPClient*, GstRTSPContext*, GstRTSPMessage* message,
                              gpointer data) {
  ClientGuard& guard = **static_cast<GuardHandle*>(data);
  std::lock_guard held(guard.mutex);
  if (!guard.impl || !message) return;
  const std::string& name = guard.impl->settings_.ServerName;
  gst_rtsp_message_remove_header(message, GST_RTSP_HDR_SERVER, -1);
  gst_rtsp_message_add_header(message, GST_RTSP_HDR_SERVER, name.c_str());
  gchar* type = nullptr;
  guint8* body = nullptr;
  guint size = 0;
  if (gst_rtsp_message_get_header(message, GST_RTSP_HDR_CONTENT_TYPE, &type, 0) != GST_RTSP_OK ||
      std::string_view(type) != "application/sdp" ||
      gst_rtsp_message_get_body(message, &body, &size) != GST_RTSP_OK || !body)
    return;
  // The connection counts the body's length as it writes the answer.
  const std::string sdp =
      deviceSdp(std::string_view(reinterpret_cast<const char*>(body), size), name);
  gst_rtsp_message_set_body(message, reinterpret_cast<const guint8*>(sdp.data()),
                            static_cast<guint>(sdp.size()));
}

}  // namespace vcam::video

// The module's one exported symbol. Nothing is thrown across it: a backend that cannot be made
// (no memory for its settings) is null, which the loader reports.
static_assert(std::is_same_v<decltype(&VCAM_VIDEO_ENTRY), vcam::video::MakeBackend>);
extern "C" __attribute__((visibility("default"))) vcam::video::Backend* VCAM_VIDEO_ENTRY(
    const vcam::video::Settings& settings) noexcept {
  try {
    return new vcam::video::RtspVideo(settings);
  } catch (...) {
    return nullptr;
  }
}
