#include "server/core.h"

#include <array>
#include <cstdio>
#include <ctime>

#include <openssl/sha.h>

#include "common/log_line.h"
#include "common/text.h"

namespace vcam {

bool isWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

namespace {

bool isIpv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

std::string bracketedHost(std::string_view host) {
  if (!isIpv6Literal(host)) return std::string(host);
  const bool bracketed = host.front() == '[';
  std::string out;
  out.reserve(host.size() + 4);
  if (!bracketed) out += '[';
  for (char c : host) {
    out += c;
    // A configured zone is the raw one a listen address takes, never one already escaped.
    if (c == '%') out += "25";
  }
  if (!bracketed) out += ']';
  return out;
}

std::string hostPort(std::string_view host, std::int64_t port) {
  std::string out;
  if (isIpv6Literal(host) && host.front() != '[') {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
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

namespace {

// SHA-1 over a label, the serial number and the port, each part ended by a NUL so that no two
// different inputs run together into the same bytes.
std::array<unsigned char, SHA_DIGEST_LENGTH> identityDigest(std::string_view label,
                                                            std::string_view serialNumber,
                                                            std::int64_t port) {
  std::string input;
  input.append(label).push_back('\0');
  input.append(serialNumber).push_back('\0');
  input.append(std::to_string(port));
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  return digest;
}

}  // namespace

std::string hardwareAddress(std::string_view serialNumber, std::int64_t port) {
  auto digest = identityDigest("vcamd MAC", serialNumber, port);
  // Bit 1 of the first octet marks a locally administered address, bit 0 clear keeps it unicast.
  digest[0] = static_cast<unsigned char>((digest[0] & 0xfc) | 0x02);
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    if (i) out.push_back(':');
    appendHex(out, digest[i]);
  }
  return out;
}

std::string endpointReference(std::string_view serialNumber, std::int64_t port) {
  auto digest = identityDigest("vcamd endpoint", serialNumber, port);
  // RFC 4122 name-based layout: version 5 in the high nibble of octet 6, variant 10 in octet 8.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return uuidUrn(digest.data());
}

namespace {

// Flushed per call: the console is often a pipe, and a buffered line may never arrive.
Core::Output writerTo(std::FILE* stream) {
  return [stream](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
  };
}

}  // namespace

Core::Core(std::shared_ptr<const Config> config)
    : config_(config ? std::move(config) : std::make_shared<const Config>(DefaultConfig())),
      clock_([] { return std::chrono::system_clock::now(); }),
      output_(writerTo(stdout)),
      log_(writerTo(stderr)) {
  const std::string host = advertisedHost(config_->Host);
  const auto& profiles = config_->Profiles;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    std::string path = config_->StreamPathPrefix + "/stream" + std::to_string(i);
    std::string uri = "rtsp://";
    uri += host;
    uri += ":" + std::to_string(config_->RTSPPort);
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
  return "rtsp://" + host + ":" + std::to_string(config_->RTSPPort) + stream.RTSPPath;
}

void Core::print(std::string_view text) const {
  std::lock_guard lock(outputMutex_);
  if (output_) output_(text);
}

void Core::log(std::string_view message) const {
  const std::string line = stampedLine(std::chrono::system_clock::to_time_t(clock_()), message);
  std::lock_guard lock(outputMutex_);
  if (log_) log_(line);
}

void Core::setOutput(Output output) {
  std::lock_guard lock(outputMutex_);
  output_ = std::move(output);
}

void Core::setLog(Output log) {
  std::lock_guard lock(outputMutex_);
  log_ = std::move(log);
}

}  // namespace vcam
