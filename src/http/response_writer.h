#pragma once
// Writing a response: the status line, the handler's headers in their usual capitalisation, the
// framing headers the server owns, and the body, for one write.

#include <string>
#include <string_view>

#include "http/types.h"

namespace vcam::http {

struct Framing {
  bool head = false;               // a HEAD request: no body, but the handler's Content-Length
  bool announceClose = false;      // "Connection: close"
  bool announceKeepAlive = false;  // "Connection: keep-alive", for HTTP/1.0 clients that asked
};

// Replaces the contents of out; its capacity is reused from one answer to the next.
void serializeResponse(std::string& out, const Response& res, Framing framing);

// The same without the body: the status line through the empty line. Returns whether the body
// follows the head on the wire (not for HEAD, nor for statuses that carry none), so that the
// caller can send it from where it lies, beside the head in one gathered write.
bool serializeHead(std::string& out, const Response& res, Framing framing);

// The Date header value, formatted once per second per thread.
std::string_view httpDate();

}  // namespace vcam::http
