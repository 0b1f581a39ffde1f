#pragma once
// What every service of the device reads: the configuration, the stream records derived from it,
// the clock and the console. Built once by the server; only the clock and the console's sinks can
// be replaced afterwards, and only before serving. The device clock's offset from that clock is
// the one thing a client changes (SetSystemDateAndTime), at any time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "server/config.h"

namespace vcam {

struct StreamConfig {
  std::string ProfileToken;
  std::string RTSPPath;
  std::string StreamURI;
};

// Whether a configured host listens on every local address: "0.0.0.0", "", "::" or "[::]".
bool isWildcardHost(std::string_view host);

// A host as a URI writes it before ":port": an IPv6 literal in brackets, its zone's '%' written
// "%25" as RFC 6874 has it ("fe80::1%eth0" -> "[fe80::1%25eth0]"); anything else unchanged.
std::string bracketedHost(std::string_view host);

// "host:port" with an IPv6 literal in brackets and its zone as configured: the listen address, as
// console lines and the report show it. Not a URI's authority: see bracketedHost.
std::string hostPort(std::string_view host, std::int64_t port);

// The host written into the addresses of an answer to a request that arrived on `arrival`. A
// configured host is used as configured (bracketed). On a wildcard host it is the arrival address,
// since "localhost" would send a remote client to itself; an arrival over loopback, or none known
// (the unspecified address), keeps "localhost".
std::string answerHost(std::string_view configured, const boost::asio::ip::address& arrival);

// The host of addresses handed out with no request in view (the stream records, the report):
// answerHost with no arrival, so a wildcard becomes "localhost".
std::string advertisedHost(const std::string& host);

// The device's MAC address, "02:xx:xx:xx:xx:xx" in lower-case hex: locally administered and
// unicast, derived from the serial number and the port so that two cameras on one machine differ
// and one camera keeps its address across restarts.
std::string hardwareAddress(std::string_view serialNumber, std::int64_t port);

// The device's endpoint reference, "urn:uuid:<name-based UUID>", from the same two inputs: what
// GetEndpointReference answers and discovery announces.
std::string endpointReference(std::string_view serialNumber, std::int64_t port);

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
  // "http://<host>:<port><base path>", the host from answerHost for a request arriving on
  // `arrival`.
  std::string serviceBaseURL(const boost::asio::ip::address& arrival = {}) const;
  // The stream's RTSP address as an answer to a request arriving on `arrival` names it.
  std::string streamURI(const StreamConfig& stream, const boost::asio::ip::address& arrival) const;

  // The device clock: every time the device reports reads it.
  std::chrono::system_clock::time_point now() const { return clock_() + timeOffset(); }
  // The clock the device clock runs on: the machine's, or a test's.
  std::chrono::system_clock::time_point machineNow() const { return clock_(); }
  void setClock(Clock clock) { clock_ = std::move(clock); }
  // How far the device clock runs ahead of the machine's; zero until a client sets a manual time.
  std::chrono::system_clock::duration timeOffset() const {
    return std::chrono::system_clock::duration(offset_.load(std::memory_order_relaxed));
  }
  void setTimeOffset(std::chrono::system_clock::duration offset) {
    offset_.store(offset.count(), std::memory_order_relaxed);
  }

  // Whole lines through the output sink (standard output by default).
  void print(std::string_view text) const;
  void setOutput(Output output);
  // One line, "YYYY/MM/DD HH:MM:SS " in local time by the machine clock (a manual device time
  // does not move the operator's log), then `message` and a line feed, in a single call of the
  // log sink (standard error by default).
  void log(std::string_view message) const;
  void setLog(Output log);

 private:
  std::shared_ptr<const Config> config_;
  std::unordered_map<std::string, StreamConfig> streams_;
  Clock clock_;
  std::atomic<std::chrono::system_clock::rep> offset_{0};
  Output output_;
  Output log_;
  // One for both sinks, so that no two calls overlap even when a caller points both at one place:
  // the serve task, Start and every connection's log line write through them.
  mutable std::mutex outputMutex_;
};

}  // namespace vcam
