// The Video face over the module that holds GStreamer: found beside the program or in the library
// folder it was installed to, loaded once per process and never unloaded (GLib cannot be).

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "video/backend.h"
#include "video/rtsp_front.h"

namespace vcam::video {
namespace {

constexpr const char* kModule = "vcamd-video.so";

// Where the module may be, first found first taken: beside the program (the build tree's vcamd),
// one folder up (the build tree's tests and benchmarks), the program's own installed tree however
// it was moved, and the library folder of the prefix this was built for (other programs).
std::vector<std::filesystem::path> candidates() {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const fs::path dir = program.parent_path();
    out.push_back(dir / kModule);
    out.push_back(dir.parent_path() / kModule);
    out.push_back((dir / VCAM_VIDEO_MODULE_FROM_BINDIR / kModule).lexically_normal());
  }
  out.push_back(fs::path(VCAM_VIDEO_MODULE_DIR) / kModule);
  return out;
}

struct Module {
  MakeBackend make = nullptr;
  Error error;
};

Module load() {
  std::string looked;
  for (const auto& path : candidates()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      looked += (looked.empty() ? "" : ", ") + path.parent_path().string();
      continue;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle)
      return {nullptr, Error(std::string("rtsp: cannot load the video module: ") + dlerror())};
    auto* make = reinterpret_cast<MakeBackend>(dlsym(handle, kEntryName));
    if (!make)
      return {nullptr, Error("rtsp: " + path.string() + " is the video module of another build")};
    return {make, Error()};
  }
  return {nullptr, Error(std::string("rtsp: no ") + kModule + " in " + looked)};
}

const Module& module() {
  static const Module loaded = load();
  return loaded;
}

}  // namespace

Video::Video(const Settings& settings, std::shared_ptr<Runtime> runtime)
    : runtime_(runtime ? std::move(runtime) : std::make_shared<Runtime>(1)) {
  const Module& m = module();
  if (!m.make) {
    unloaded_ = m.error;
    return;
  }
  // Nothing is thrown across the entry: a backend the module cannot make is null.
  backend_.reset(m.make(settings));
  if (!backend_) {
    unloaded_ = Error("rtsp: the video module could not make its server");
    return;
  }
  front_ = std::make_unique<RtspFront>(
      runtime_, settings.ServerName, std::chrono::seconds(std::max(1, settings.ReadTimeout)),
      static_cast<std::size_t>(std::max(1, settings.MaxConnections)),
      [b = backend_.get()](int fd, const std::string& ip, std::uint16_t port) {
        b->adopt(fd, ip, port);
      });
  host_ = settings.Host;
  port_ = settings.Port;
}
Video::~Video() { stop(); }

Error Video::start() {
  if (!backend_) return unloaded_;
  if (Error err = backend_->start()) return err;
  if (Error err = front_->listen(host_, port_)) {
    backend_->stop();
    return Error("rtsp: " + err.message());
  }
  return Error();
}
// The front first, so that no connection reaches a server that is going.
void Video::stop() {
  if (front_) front_->close();
  if (backend_) backend_->stop();
}
std::uint16_t Video::port() const { return front_ ? front_->port() : 0; }
void Video::setMotion(const std::string& token, bool moving) {
  if (backend_) backend_->setMotion(token, moving);
}
bool Video::moving(const std::string& token) const { return backend_ && backend_->moving(token); }
bool Video::reconfigure(const StreamSettings& settings) {
  return backend_ && backend_->reconfigure(settings);
}
bool Video::snapshot(std::string_view path, SnapshotDone done) {
  if (!backend_) {
    done(unloaded_);
    return true;
  }
  return backend_->snapshot(path, std::move(done));
}
int Video::snapshotsInFlight() const { return backend_ ? backend_->snapshotsInFlight() : 0; }
int Video::viewers(std::string_view path) const { return backend_ ? backend_->viewers(path) : 0; }
int Video::viewers() const { return backend_ ? backend_->viewers() : 0; }
int Video::loops() const { return backend_ ? backend_->loops() : 0; }

}  // namespace vcam::video
