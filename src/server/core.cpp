#include "server/core.h"

#include <cstdio>

namespace vcam {

bool isWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.front() == '[') return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

std::string hostPort(std::string_view host, std::int64_t port) {
  return bracketedHost(host) + ":" + std::to_string(port);
}

std::string answerHost(std::string_view configured, const boost::asio::ip::address& arrival) {
  if (!isWildcardHost(configured)) return bracketedHost(configured);
  namespace ip = boost::asio::ip;
  ip::address a = arrival;
  // A dual-stack socket reports an IPv4 client's connection as ::ffff:a.b.c.d.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_unspecified() || a.is_loopback()) return "localhost";
  if (a.is_v4()) return a.to_string();
  // A zone names an interface of this machine, which tells a client nothing.
  ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return "[" + v6.to_string() + "]";
}

std::string advertisedHost(const std::string& host) { return answerHost(host, {}); }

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

std::string Core::serviceBaseURL(const boost::asio::ip::address& arrival) const {
  return "http://" + answerHost(config_->Host, arrival) + ":" + std::to_string(config_->Port) +
         config_->BasePath;
}

std::string Core::streamURI(const StreamConfig& stream,
                            const boost::asio::ip::address& arrival) const {
  if (!isWildcardHost(config_->Host)) return stream.StreamURI;
  const std::string host = answerHost(config_->Host, arrival);
  if (host == "localhost") return stream.StreamURI;
  return "rtsp://" + host + ":8554" + stream.RTSPPath;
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
