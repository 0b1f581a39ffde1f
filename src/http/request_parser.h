#pragma once
// Reading a request: Beast's parser filling the Request a handler will see, the framing rules it
// is held to, and the split of the request target into its decoded path and raw query.

#include "http/net.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "http/body_budget.h"
#include "http/types.h"

namespace vcam::http {

// Beast's own message type cannot hold a field value over 64 KiB (it throws), and its field table
// is more than a handler needs; this parser writes straight into a Request.
//
// The head is fed whole (putHeader), so that its framing is judged on all its fields: a
// Transfer-Encoding whose last coding is not "chunked" would leave the body to be read as the
// next request, and is refused with bad_transfer_encoding; a Content-Length beside a chunked
// Transfer-Encoding is dropped (the chunks frame the body) and the connection closes after the
// answer. More than kMaxHeaderFields fields fail with header_limit.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser();

  // header: the request line through the empty line, as headerEnd found it.
  void putHeader(std::string_view header, error_code& ec);

  // Reads into a Request an earlier exchange on the connection is done with, so that its strings
  // and fields lend their storage to this one: a keep-alive client asks much the same each time.
  void reuse(Request&& done);

  // The body's bytes are taken from `budget` as they arrive; once they would pass it, reading
  // fails with bodyBudgetExceeded(). Without one the body is bounded by its own limit alone.
  void budget(BodyBudget& budget) { hold = BodyHold(budget); }

  Request request;
  int version = 11;
  bool expectContinue = false;
  int hostFields = 0;
  bool closeAfter = false;  // the framing was doubtful: answer, then close
  BodyHold hold;            // the bytes of request.body, taken from the budget

 private:
  void on_request_impl(bhttp::verb, std::string_view method, std::string_view target, int v,
                       error_code& ec) override;
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(std::string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t fields_ = 0;
  bool transferEncoding_ = false;
  bool lastCodingChunked_ = false;
  int chunkedCodings_ = 0;
};

// The length of the request head at the front of buffered bytes, through its empty line, or 0
// while it has not all arrived. scanned carries the progress from one call to the next over the
// same growing bytes, so a head arriving a byte at a time is not searched again from the start.
// Only the first kMaxHeaderBytes are searched: with 0 and at least that many bytes buffered, the
// head is too large.
std::size_t headerEnd(std::string_view buffered, std::size_t& scanned);

// For a head over the limit: true when its request line alone does not end within the limit,
// so that it is the target, not the fields, that is too long.
bool requestLineOverLimit(std::string_view buffered);

// A fault in the request line at the front of the first bytes of a request, found before the
// rest of the head arrives (a TLS handshake, a stray binary protocol); none when they look right
// so far.
error_code requestLineFault(std::string_view buffered);

struct Target {
  std::string path;   // percent-decoded
  std::string query;  // raw, without the '?'
};

// Origin form ("/a?b"), absolute form ("http://host/a?b") and "*" are accepted; anything else,
// or a malformed escape in the path, gives none.
std::optional<Target> splitTarget(std::string_view target);
// The same into path and query, whose storage is reused; false (both half written) for none.
bool splitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace vcam::http
