#include <charconv>

#include "http/server.h"

namespace vcam::http {
namespace {

void appendNumber(std::string& out, std::int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

void appendLogField(std::string& out, std::string_view text, bool quoted) {
  constexpr char kHex[] = "0123456789abcdef";
  if (text.empty() && !quoted) {
    out += '-';  // a field is never blank, so the line splits on spaces
    return;
  }
  if (quoted) out += '"';
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = b > 0x20 ? b < 0x7f && c != '"' && c != '\\' : b == 0x20 && quoted;
    if (plain) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  if (quoted) out += '"';
}

std::string requestLogLine(const RequestLogEntry& e) {
  static const ExchangeNote kNone;
  const ExchangeNote& note = e.note ? *e.note : kNone;
  std::string line;
  line.reserve(128);
  line += e.peer;
  line += ' ';
  appendLogField(line, e.method, false);
  line += ' ';
  appendLogField(line, e.path, false);
  line += ' ';
  appendLogField(line, note.subject, false);
  line += ' ';
  appendNumber(line, e.status);
  line += ' ';
  if (note.reason.empty()) {
    line += '-';
  } else {
    appendLogField(line, note.reason, true);
  }
  line += ' ';
  appendNumber(line, static_cast<std::int64_t>(e.bytes));
  line += " B ";
  appendNumber(line, e.micros);
  line += " us";
  for (const ExchangeNote::Field& field : note.fields) {
    line += ' ';
    appendLogField(line, field.name, false);
    line += '=';
    if (field.value) {
      appendLogField(line, *field.value, true);
    } else {
      line += '-';
    }
  }
  return line;
}

}  // namespace vcam::http
