#include "http/response_writer.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "common/text.h"

namespace vcam::http {

namespace {

// Header names go out in their usual capitalisation ("content-type" -> "Content-Type"), unless
// they hold something other than letters, digits and dashes, then as given.
void appendHeaderName(std::string& out, std::string_view name) {
  bool plain = !name.empty();
  bool canonical = true;
  bool upper = true;
  for (char c : name) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool capital = c >= 'A' && c <= 'Z';
    if (!(lower || capital || (c >= '0' && c <= '9') || c == '-')) {
      plain = false;
      break;
    }
    if ((upper && lower) || (!upper && capital)) canonical = false;
    upper = c == '-';
  }
  // Handlers nearly always spell names the usual way already: one append then.
  if (!plain || canonical) {
    out.append(name);
    return;
  }
  upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
    upper = c == '-';
  }
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// Line breaks in a value would start a new header: they become spaces.
void appendHeaderValue(std::string& out, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) {
    out.append(value);
    return;
  }
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
}

}  // namespace

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names: strftime's would follow the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {cached, cachedLen};
}

bool serializeHead(std::string& out, const Response& res, Framing framing) {
  out.clear();
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  appendStatusLine(out, status);

  const bool noBody = bodyForbidden(status);
  bool haveDate = false;
  bool haveLength = false;
  for (const auto& [name, value] : res.headers) {
    if (!validHeaderName(name)) continue;
    if (equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Transfer-Encoding")) continue;
    if (equalFoldAscii(name, "Content-Length")) {
      // Kept on HEAD (it describes what a GET would carry); elsewhere the body decides.
      if (noBody || !framing.head || haveLength) continue;
      haveLength = true;
    }
    if (equalFoldAscii(name, "Date")) haveDate = true;
    appendHeaderName(out, name);
    out.append(": ");
    appendHeaderValue(out, value);
    out.append("\r\n");
  }
  if (framing.announceClose) {
    out.append("Connection: close\r\n");
  } else if (framing.announceKeepAlive) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!haveDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  if (!noBody && !haveLength) {
    out.append("Content-Length: ");
    appendNumber(out, res.body.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  return !framing.head && !noBody;
}

void serializeResponse(std::string& out, const Response& res, Framing framing) {
  if (serializeHead(out, res, framing)) out.append(res.body);
}

}  // namespace vcam::http
