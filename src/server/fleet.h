#pragma once
// Many cameras in one process: each a complete device built from its own Config (its own port,
// identity and state), all served by one runtime, so that a camera costs only its state.

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "common/error.h"
#include "server/config.h"
#include "server/server.h"

namespace vcam {

class Runtime;
namespace video {
class Video;
}

class Fleet {
 public:
  // One camera per configuration, in order, on `runtime`, which then must outlive the fleet and
  // be stopped before it is destroyed; without one, on one of the fleet's own.
  Fleet(std::vector<std::shared_ptr<const Config>> configs, std::shared_ptr<Runtime> runtime);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::size_t size() const { return cameras_.size(); }
  Server& camera(std::size_t i) { return *cameras_[i]; }

  // Binds every camera's listener, or none: on the first failure every listener bound so far is
  // closed again and that failure is returned.
  Error Listen();

  // Serves every camera until `stop` is requested, binding first unless Listen did; `ready` is
  // called once all of them serve, told whether discovery answers for them (one socket for all
  // the cameras with Config::Discovery, on the first of them's host). A camera whose serving
  // fails later is logged through its own log sink, and the others serve on. On the stop every
  // camera shuts down within one grace.
  Error Start(std::stop_token stop, const std::function<void(bool discovering)>& ready = {});

 private:
  bool ownsRuntime_;
  std::shared_ptr<Runtime> runtime_;
  std::vector<std::shared_ptr<Server>> cameras_;
  std::shared_ptr<video::Video> video_;  // the one RTSP server, when any camera streams
};

}  // namespace vcam
