#include "http/request_parser.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/text.h"
#include "http/escape.h"
#include "http/server.h"

namespace vcam::http {

namespace {

// Allocation failures become parse errors: nothing may throw through the read operation.
template <class F>
void guarded(error_code& ec, F&& f) {
  try {
    f();
  } catch (...) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
}

// "Name: ..." with that name in any letter case.
bool fieldNamed(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         equalFoldAscii(line.substr(0, name.size()), name);
}

bool continuationLine(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Calls f with each field line of a whole head, continuation lines included, until the empty one.
template <class F>
void forEachFieldLine(std::string_view header, F&& f) {
  std::size_t pos = header.find("\r\n");
  if (pos == std::string_view::npos) return;
  pos += 2;
  for (;;) {
    std::size_t eol = header.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) return;
    f(header.substr(pos, eol - pos));
    pos = eol + 2;
  }
}

// The head without its Content-Length fields, for a request that also has a Transfer-Encoding,
// or none when it needs no change.
std::optional<std::string> withoutLengthBesideEncoding(std::string_view header) {
  bool encoding = false;
  bool length = false;
  forEachFieldLine(header, [&](std::string_view line) {
    encoding = encoding || fieldNamed(line, "transfer-encoding");
    length = length || fieldNamed(line, "content-length");
  });
  if (!encoding || !length) return std::nullopt;
  std::string out;
  out.reserve(header.size());
  out.append(header.substr(0, header.find("\r\n") + 2));
  bool dropping = false;
  forEachFieldLine(header, [&](std::string_view line) {
    if (!continuationLine(line)) dropping = fieldNamed(line, "content-length");
    if (!dropping) out.append(line).append("\r\n");
  });
  out.append("\r\n");
  return out;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(kMaxBodySize);
}

void RequestParser::putHeader(std::string_view header, error_code& ec) {
  std::optional<std::string> cleaned;
  guarded(ec, [&] { cleaned = withoutLengthBesideEncoding(header); });
  if (ec) return;
  if (cleaned) {
    // Both framings at once is how requests are smuggled past another server in front of us.
    closeAfter = true;
    header = *cleaned;
  }
  std::size_t used = put(asio::buffer(header.data(), header.size()), ec);
  // Fields a reused Request held beyond this head's (reuse) are not this request's.
  if (request.headers.size() > fields_) request.headers.resize(fields_);
  if (ec == bhttp::error::need_more || (!ec && (used != header.size() || !is_header_done()))) {
    ec = bhttp::error::bad_line_ending;  // not a head as Beast reads one
  }
}

namespace {

// As for answers (types.cpp): the storage of usual fields is kept, that of unusual ones is not.
constexpr std::size_t kSpareFields = 32;
constexpr std::size_t kSpareFieldBytes = 256;
// A body that grew for one large request is given back rather than kept while idle.
constexpr std::size_t kKeepBodyBytes = 16 * 1024;

}  // namespace

void RequestParser::reuse(Request&& done) {
  request = std::move(done);
  request.method.clear();
  request.target.clear();
  request.path.clear();
  request.query.clear();
  if (request.body.capacity() > kKeepBodyBytes) {
    std::string().swap(request.body);
  } else {
    request.body.clear();
  }
  request.bodyError = Error();
  request.localAddress = boost::asio::ip::address();
  // The fields stay in place for the next head to overwrite (putHeader drops the ones it does
  // not reach).
  if (request.headers.size() > kSpareFields) request.headers.resize(kSpareFields);
  for (auto& [name, value] : request.headers) {
    if (name.capacity() > kSpareFieldBytes) std::string().swap(name);
    if (value.capacity() > kSpareFieldBytes) std::string().swap(value);
  }
}

void RequestParser::on_request_impl(bhttp::verb, std::string_view method, std::string_view target,
                                    int v, error_code& ec) {
  version = v;
  guarded(ec, [&] {
    request.method.assign(method);
    request.target.assign(target);
  });
}

void RequestParser::on_field_impl(bhttp::field name, std::string_view nameText,
                                  std::string_view value, error_code& ec) {
  if (name == bhttp::field::expect && equalFoldAscii(value, "100-continue")) expectContinue = true;
  if (name == bhttp::field::host) ++hostFields;
  if (++fields_ > kMaxHeaderFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (name == bhttp::field::transfer_encoding) {
    // The codings of every Transfer-Encoding field form one list (empty elements ignored).
    transferEncoding_ = true;
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view coding = value.substr(start, comma - start);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
      if (!coding.empty()) {
        lastCodingChunked_ = equalFoldAscii(coding, "chunked");
        if (lastCodingChunked_) ++chunkedCodings_;
      }
      start = comma + 1;
    }
  }
  guarded(ec, [&] {
    if (fields_ > request.headers.size()) {
      request.headers.emplace_back(nameText, value);
      return;
    }
    auto& field = request.headers[fields_ - 1];
    field.first.assign(nameText);
    field.second.assign(value);
  });
}

void RequestParser::on_header_impl(error_code& ec) {
  if (!transferEncoding_) return;
  // Only chunked framing tells where the body ends; any other last coding would leave it to be
  // read as the next request. Beast's own reading of the list must agree.
  if (!lastCodingChunked_ || chunkedCodings_ != 1 || !chunked()) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // An HTTP/1.0 peer may not know chunked framing at all: its connection ends with this request.
  if (version < 11) closeAfter = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (length) {
    // Only a little up front: a declared length costs nothing to send.
    guarded(ec, [&] { request.body.reserve(std::min<std::uint64_t>(*length, 64 * 1024)); });
  }
}

std::size_t RequestParser::on_body_impl(std::string_view data, error_code& ec) {
  if (!hold.grow(data.size())) {
    ec = bodyBudgetExceeded();
    return 0;
  }
  guarded(ec, [&] { request.body.append(data); });
  return ec ? 0 : data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view data,
                                              error_code& ec) {
  if (!hold.grow(data.size())) {
    ec = bodyBudgetExceeded();
    return 0;
  }
  guarded(ec, [&] { request.body.append(data); });
  return ec ? 0 : data.size();
}

std::size_t headerEnd(std::string_view buffered, std::size_t& scanned) {
  std::string_view window = buffered.substr(0, std::min(buffered.size(), kMaxHeaderBytes));
  std::size_t pos = window.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
  if (pos == std::string_view::npos) {
    scanned = window.size();
    return 0;
  }
  return pos + 4;
}

bool requestLineOverLimit(std::string_view buffered) {
  return buffered.substr(0, kMaxHeaderBytes).find("\r\n") == std::string_view::npos;
}

error_code requestLineFault(std::string_view buffered) {
  std::size_t eol = buffered.find("\r\n");
  if (eol != std::string_view::npos) buffered = buffered.substr(0, eol + 2);
  RequestParser probe;
  error_code ec;
  probe.put(asio::buffer(buffered.data(), buffered.size()), ec);
  if (ec == bhttp::error::need_more) return {};
  return ec;
}

bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : rest.substr(0, scheme)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string_view rawPath = rest;
  query.clear();
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    query.assign(rest.substr(q + 1));
  }
  return unescapePath(rawPath, path);
}

std::optional<Target> splitTarget(std::string_view target) {
  Target out;
  if (!splitTarget(target, out.path, out.query)) return std::nullopt;
  return out;
}

}  // namespace vcam::http
