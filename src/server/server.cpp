#include "server/server.h"

#include <cstdio>

// Lifecycle: New builds a Server once and fixes the keys of its three tables; afterwards only the
// fields of the PTZ and imaging records change, under the two locks below. Start runs at most once
// per server; after it returns the state stays valid, but nothing serves it.

namespace vcam {

// Process-wide: every Server shares them, and they outlive all of them.
std::shared_mutex ptzMutex;
std::shared_mutex imagingMutex;

std::string advertisedHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "localhost";
  return host;
}

Server::Server(std::shared_ptr<const Config> config)
    : config_(config ? std::move(config) : std::make_shared<const Config>(DefaultConfig())),
      output_([](std::string_view text) {
        // Flushed per call: standard output is often a pipe, and a buffered line may never arrive.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }),
      clock_([] { return std::chrono::system_clock::now(); }) {
  const std::string host = advertisedHost(config_->Host);
  const auto now = clock_();
  const auto& profiles = config_->Profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const ProfileConfig& profile = profiles[i];
    // Later profiles with a duplicate token replace earlier ones in every table.
    std::string path = "/stream" + std::to_string(i);
    std::string uri = "rtsp://" + host + ":8554" + path;
    streams_.insert_or_assign(profile.Token, StreamConfig{profile.Token, path, std::move(uri)});
    if (profile.PTZ) {
      PTZState state;
      state.LastUpdate = now;
      ptzState_.insert_or_assign(profile.Token, state);
    }
    imagingState_.insert_or_assign(profile.VideoSource.Token, ImagingState{});
  }
}

std::shared_ptr<Server> New(std::shared_ptr<const Config> config) {
  return std::make_shared<Server>(std::move(config));
}

void Server::print(std::string_view text) const {
  std::lock_guard lock(outputMutex_);
  if (output_) output_(text);
}

std::string Server::serviceBaseURL() const {
  return "http://" + advertisedHost(config_->Host) + ":" + std::to_string(config_->Port) +
         config_->BasePath;
}

}  // namespace vcam
