#pragma once
// A command-line option parser with the syntax, messages and option list that vcamd's users know:
// one or two dashes, "-name=value" or "-name value", booleans only bare or with "=value".

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace vcam::cli {

// Text in double quotes with backslash escapes; control characters, invalid UTF-8 and runes that
// are not printable are escaped, printable UTF-8 is kept.
std::string quote(std::string_view text);

// Integer value forms: optional sign, then decimal, 0x/0X, 0o/0O, 0b/0B or a leading 0 for octal,
// with underscores allowed between digits. Errors: "parse error" (Errc::Syntax) or "value out of
// range" (Errc::Range).
Result<int64_t> parseInt(std::string_view text);

// A decimal number with a unit, repeated ("300ms", "1.5h", "2h45m"; ns us µs ms s m h), an optional
// sign, or "0" alone; anything else is "parse error" (Errc::Syntax).
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// 1 0 t f T F true false TRUE FALSE True False; anything else is "parse error" (Errc::Syntax).
Result<bool> parseBool(std::string_view text);

enum class FlagKind { String, Int, Bool, Duration };

class FlagSet {
 public:
  // Targets are set to their defaults at once and must outlive the parse.
  void String(std::string name, std::string* target, std::string value, std::string help);
  void Int(std::string name, int64_t* target, int64_t value, std::string help);
  void Bool(std::string name, bool* target, bool value, std::string help);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds value,
                std::string help);

  enum class Status { Ok, Help, Error };
  struct Parsed {
    Status status = Status::Ok;
    std::string message;  // for Error: one line, without its line feed
  };
  // Parses up to the first argument that is not an option, a lone "-", or just past "--".
  Parsed Parse(std::span<const std::string> args);

  // The kind of the option called `name`, or nothing when there is none.
  std::optional<FlagKind> Kind(std::string_view name) const;
  // Sets one option from its text as "-name=value" on the command line would, with the same
  // message for an unknown name or a bad value.
  Error Set(std::string_view name, std::string_view value);

  // Two lines per option, sorted by name: "  -name type" and "    \t" help (default ...).
  std::string Defaults() const;

 private:
  struct Flag {
    std::variant<std::string*, int64_t*, bool*, std::chrono::nanoseconds*> target;
    std::string defaultText;  // as the option list shows it, before quoting
    std::string help;
  };
  // Parses `value` into the flag's target; the message is Parse's for a bad value.
  static Error assign(Flag& flag, std::string_view name, std::string_view value);

  std::map<std::string, Flag, std::less<>> flags_;  // sorted, as the option list wants
};

}  // namespace vcam::cli
