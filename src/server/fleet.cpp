#include "server/fleet.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "discovery/service.h"
#include "runtime/runtime.h"
#include "server/impl.h"

namespace vcam {

Fleet::Fleet(std::vector<std::shared_ptr<const Config>> configs, std::shared_ptr<Runtime> runtime)
    : ownsRuntime_(runtime == nullptr),
      runtime_(runtime ? std::move(runtime) : std::make_shared<Runtime>()) {
  cameras_.reserve(configs.size());
  // One RTSP server for every camera that streams: each camera's mounts under its own path
  // prefix, the loops shared where the pictures are the same.
  bool streaming = false;
  for (auto& c : configs) {
    streaming = streaming || c->RTSP;
    cameras_.push_back(std::shared_ptr<Server>(
        new Server(std::make_unique<Server::Impl>(std::move(c), runtime_, false))));
  }
  if (!streaming) return;
  video::Settings shared;
  for (auto& camera : cameras_) {
    const Core& core = camera->impl().core;
    if (!core.config().RTSP) continue;
    video::Settings own = videoSettings(core);
    if (shared.Streams.empty()) {
      shared = own;
      continue;
    }
    for (auto& s : own.Streams) shared.Streams.push_back(std::move(s));
  }
  // Every camera as many connections as one alone; the descriptor share bounds them all.
  std::size_t streamingCameras = 0;
  for (auto& camera : cameras_) streamingCameras += camera->impl().core.config().RTSP ? 1 : 0;
  shared.MaxConnections =
      static_cast<int>(std::min<std::size_t>(INT32_MAX / 256, streamingCameras) *
                       static_cast<std::size_t>(shared.MaxConnections));
  video_ = std::make_shared<video::Video>(shared, runtime_);
  for (auto& camera : cameras_)
    if (camera->impl().core.config().RTSP) camera->impl().attachVideo(video_, false);
}

Fleet::~Fleet() {
  // Every camera's front closes while the runtime runs; then the runtime may stop.
  for (auto& c : cameras_) c->impl().unlisten();
  if (video_) video_->stop();
  if (ownsRuntime_) runtime_->stop();
  cameras_.clear();
}

Error Fleet::Listen() {
  for (std::size_t i = 0; i < cameras_.size(); ++i) {
    if (Error err = cameras_[i]->Listen()) {
      for (std::size_t j = 0; j < i; ++j) cameras_[j]->impl().unlisten();
      return err;
    }
  }
  // The streams only once every HTTP port is had, and both or neither.
  if (video_) {
    if (Error err = video_->start()) {
      for (auto& c : cameras_) c->impl().unlisten();
      return err;
    }
  }
  return Error();
}

Error Fleet::Start(std::stop_token stop, const std::function<void(bool discovering)>& ready) {
  // Each camera's serving failure, kept for its shutdown: a camera that no longer serves is not
  // shut down gracefully, and the others never hear of it.
  std::vector<std::shared_ptr<ErrorSlot>> failures;
  failures.reserve(cameras_.size());
  std::size_t begun = 0;
  Error failed;
  for (auto& camera : cameras_) {
    Server::Impl& d = camera->impl();
    auto failure = std::make_shared<ErrorSlot>();
    failures.push_back(failure);
    failed = d.begin({.announce = false, .discovery = false}, [failure, &core = d.core](Error e) {
      if (!e || e.is(Errc::ServerClosed)) return;
      core.log("Server error: " + e.message());
      failure->put(std::move(e));
    });
    if (failed) break;
    ++begun;
  }
  // One socket on 3702 answers for every camera that is discoverable.
  std::shared_ptr<discovery::Service> responder;
  if (!failed) {
    std::vector<discovery::Target> targets;
    std::string host;
    for (auto& camera : cameras_) {
      Server::Impl& d = camera->impl();
      if (!d.core.config().Discovery) continue;
      if (targets.empty()) host = d.core.config().Host;
      targets.push_back(d.discoveryTarget(camera->BoundPort()));
    }
    if (!targets.empty()) {
      auto opened = discovery::Service::open(runtime_->context(runtime_->size() - 1).get_executor(),
                                             std::move(targets), {host});
      if (opened) {
        responder = *opened;
        responder->start();
      } else {
        // HTTP serves on regardless: every camera is still reachable by its address.
        cameras_.front()->impl().core.log(opened.error().message());
      }
    }
  }
  if (!failed) {
    if (ready) ready(responder != nullptr);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, std::move(stop), [] { return false; });
  }
  // Bye for every camera first, while the runtime still runs the socket; then the viewers go, as
  // a camera alone drops its streams before its HTTP side.
  if (responder) responder->stop();
  if (video_) video_->stop();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  for (std::size_t i = 0; i < begun; ++i) {
    cameras_[i]->impl().end(failures[i]->taken(), deadline);
  }
  for (std::size_t i = begun; i < cameras_.size(); ++i) cameras_[i]->impl().unlisten();
  return failed;
}

}  // namespace vcam
