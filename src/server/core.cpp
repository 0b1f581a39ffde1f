#include "server/core.h"

#include <cstdio>

namespace vcam {

std::string advertisedHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "localhost";
  return host;
}

Core::Core(std::shared_ptr<const Config> config)
    : config_(config ? std::move(config) : std::make_shared<const Config>(DefaultConfig())),
      clock_([] { return std::chrono::system_clock::now(); }),
      output_([](std::string_view text) {
        // Flushed per call: standard output is often a pipe, and a buffered line may never arrive.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      }) {
  const std::string host = advertisedHost(config_->Host);
  const auto& profiles = config_->Profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    std::string path = "/stream" + std::to_string(i);
    std::string uri = "rtsp://";
    uri += host;
    uri += ":8554";
    uri += path;
    streams_.insert_or_assign(profiles[i].Token,
                              StreamConfig{profiles[i].Token, path, std::move(uri)});
  }
}

const ProfileConfig* Core::findProfile(std::string_view token) const {
  for (const ProfileConfig& p : config_->Profiles)
    if (p.Token == token) return &p;
  return nullptr;
}

std::string Core::serviceBaseURL() const {
  return "http://" + advertisedHost(config_->Host) + ":" + std::to_string(config_->Port) +
         config_->BasePath;
}

void Core::print(std::string_view text) const {
  std::lock_guard lock(outputMutex_);
  if (output_) output_(text);
}

void Core::setOutput(Output output) {
  std::lock_guard lock(outputMutex_);
  output_ = std::move(output);
}

}  // namespace vcam
