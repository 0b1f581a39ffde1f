#pragma once
// What every service of the device reads: the configuration, the stream records derived from it,
// the clock and the console. Built once by the server; only the clock and the console sink can be
// replaced afterwards, and only before serving.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/config.h"

namespace vcam {

struct StreamConfig {
  std::string ProfileToken;
  std::string RTSPPath;
  std::string StreamURI;
};

// The host put into addresses handed to clients: "0.0.0.0" and "" become "localhost".
std::string advertisedHost(const std::string& host);

class Core {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Output = std::function<void(std::string_view)>;

  explicit Core(std::shared_ptr<const Config> config);

  const Config& config() const { return *config_; }
  // By profile token; later profiles with a duplicate token replace earlier ones.
  const std::unordered_map<std::string, StreamConfig>& streams() const { return streams_; }

  // The first profile whose token equals `token` byte for byte, or null.
  const ProfileConfig* findProfile(std::string_view token) const;
  // "http://<advertised host>:<port><base path>"
  std::string serviceBaseURL() const;

  std::chrono::system_clock::time_point now() const { return clock_(); }
  void setClock(Clock clock) { clock_ = std::move(clock); }

  // Whole lines through the output sink; calls never overlap.
  void print(std::string_view text) const;
  void setOutput(Output output);

 private:
  std::shared_ptr<const Config> config_;
  std::unordered_map<std::string, StreamConfig> streams_;
  Clock clock_;
  Output output_;
  mutable std::mutex outputMutex_;  // the serve task and Start both print
};

}  // namespace vcam
