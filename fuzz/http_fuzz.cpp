// Any bytes as one or more requests on a connection, framed the way a session frames them: the
// head gathered whole and judged, then the body, then the next request. Nothing crashes or
// leaks, and no request the parser takes carries a Transfer-Encoding that does not frame its body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "http/request_parser.h"
#include "http/server.h"

namespace http = vcam::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    http::RequestParser parser;
    std::size_t scanned = 0;
    std::size_t end = http::headerEnd(in, scanned);
    if (end == 0) {
      (void)http::requestLineFault(in);
      return 0;  // the head never ends (or is too large): the session waits or answers 431
    }
    if (end > http::kMaxHeaderBytes) __builtin_trap();
    http::error_code ec;
    parser.putHeader(in.substr(0, end), ec);
    in.remove_prefix(end);
    if (ec) return 0;  // answered 400, 413 or 431, then closed
    for (const auto& [name, value] : parser.request.headers) {
      if (vcam::equalFoldAscii(name, "transfer-encoding") && !parser.chunked()) __builtin_trap();
    }
    (void)http::splitTarget(parser.request.target);
    parser.eager(true);
    while (!parser.is_done()) {
      std::size_t used = parser.put(http::asio::buffer(in.data(), in.size()), ec);
      if (used > in.size()) __builtin_trap();
      in.remove_prefix(used);
      // A body fault, or the input ended where the session would wait for more.
      if (ec || used == 0) return 0;
    }
    if (parser.closeAfter || !parser.keep_alive()) return 0;
  }
  return 0;
}
