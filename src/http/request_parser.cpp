#include "http/request_parser.h"

#include <algorithm>

#include "common/text.h"
#include "http/escape.h"
#include "http/server.h"

namespace vcam::http {

namespace {

// Beast's default header limit is 8 KiB; large SOAP clients and long cookies need more, and other
// servers commonly allow about 1 MiB.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

// Allocation failures become parse errors: nothing may throw through the read operation.
template <class F>
void guarded(error_code& ec, F&& f) {
  try {
    f();
  } catch (...) {
    ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  }
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  body_limit(kMaxBodySize);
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
  guarded(ec, [&] { request.headers.emplace_back(nameText, value); });
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  if (length) {
    // Only a little up front: a declared length costs nothing to send.
    guarded(ec, [&] { request.body.reserve(std::min<std::uint64_t>(*length, 64 * 1024)); });
  }
}

std::size_t RequestParser::on_body_impl(std::string_view data, error_code& ec) {
  guarded(ec, [&] { request.body.append(data); });
  return ec ? 0 : data.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, std::string_view data,
                                              error_code& ec) {
  guarded(ec, [&] { request.body.append(data); });
  return ec ? 0 : data.size();
}

std::optional<Target> splitTarget(std::string_view target) {
  std::string_view rest = target;
  if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    for (char c : rest.substr(0, scheme)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  Target out;
  std::string_view rawPath = rest;
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    out.query.assign(rest.substr(q + 1));
  }
  auto path = unescapePath(rawPath);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace vcam::http
