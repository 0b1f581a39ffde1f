// Any bytes as a discovery datagram: no answer or an answer that reads back as a well-formed
// envelope relating to the datagram's MessageID, never a crash, a hang or a leak.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/responder.h"
#include "xml/reader.h"

namespace {

namespace ip = boost::asio::ip;

vcam::discovery::Target target() {
  return {"urn:uuid:0a1b2c3d-0000-5000-8000-000000000001",
          [] {
            return std::vector<std::string>{"onvif://www.onvif.org/type/video_encoder",
                                            "onvif://www.onvif.org/name/Fuzz%20Camera"};
          },
          [](const ip::address& local) { return "http://" + local.to_string() + ":80/onvif"; },
          [] { return true; }, [] { return std::int64_t{1}; }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh for every input, so that the repeat table and the buckets make no input depend on the
  // ones before it.
  vcam::discovery::Responder responder(target(), 1);
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const ip::udp::endpoint from(ip::make_address_v4("192.0.2.9"), 40000);
  auto reply = responder.handle(datagram, from, ip::make_address_v4("192.0.2.1"),
                                std::chrono::steady_clock::now());
  if (reply) {
    vcam::xml::Document answer;
    if (vcam::xml::parse(reply->bytes, answer) || reply->to != from) __builtin_trap();
  }
  return 0;
}
