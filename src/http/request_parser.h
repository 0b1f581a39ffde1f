#pragma once
// Reading a request: Beast's parser filling the Request a handler will see, and the split of the
// request target into its decoded path and raw query.

#include "http/net.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/types.h"

namespace vcam::http {

// Beast's own message type cannot hold a field value over 64 KiB (it throws), and its field table
// is more than a handler needs; this parser writes straight into a Request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser();

  Request request;
  int version = 11;
  bool expectContinue = false;
  int hostFields = 0;

 private:
  void on_request_impl(bhttp::verb, std::string_view method, std::string_view target, int v,
                       error_code& ec) override;
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(std::string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
};

struct Target {
  std::string path;   // percent-decoded
  std::string query;  // raw, without the '?'
};

// Origin form ("/a?b"), absolute form ("http://host/a?b") and "*" are accepted; anything else,
// or a malformed escape in the path, gives none.
std::optional<Target> splitTarget(std::string_view target);

}  // namespace vcam::http
