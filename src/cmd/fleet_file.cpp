#include "cmd/fleet_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace vcam::cli {
namespace {

constexpr std::int64_t kMaxCameras = 10000;
// A fleet file lists groups, not pictures: anything larger is a mistake (a device, say), and is
// refused before it fills the memory.
constexpr std::size_t kMaxFileSize = 16 << 20;

// What places or runs the whole fleet: one value for every camera.
constexpr std::string_view kFleetWide[] = {
    "host", "port", "rtsp-port", "cameras", "first-camera", "fleet", "info", "version", "verbose",
};

using Entry = std::pair<const toml::key*, const toml::node*>;

// A table's entries in the order they are written (toml++ keeps them sorted by name).
std::vector<Entry> inOrder(const toml::table& table) {
  std::vector<Entry> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  return entries;
}

int lineOf(const toml::source_region& region) { return static_cast<int>(region.begin.line); }

Result<std::string> readAll(const std::string& path) {
  const auto cannot = [&](const char* why) {
    return Error(path + ": cannot read: " + why, Errc::Failed);
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!file) return cannot(std::strerror(errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (text.size() > kMaxFileSize) return cannot("larger than 16 MiB");
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return cannot(std::strerror(errno));
  return text;
}

class Reader {
 public:
  Reader(const std::string& path,
         const std::function<std::optional<FlagKind>(std::string_view)>& kind)
      : path_(path), kind_(kind) {}

  Result<std::vector<FleetGroup>> read(const toml::table& root) {
    std::vector<FleetGroup> groups;
    for (const auto& [key, node] : inOrder(root)) {
      if (key->str() != "group") return unknown(*key);
      const toml::array* list = node->as_array();
      if (list && list->empty()) continue;
      if (!list || !list->is_array_of_tables()) {
        return at(lineOf(key->source()), "key \"group\" must be a list of [[group]] tables");
      }
      std::int64_t total = 0;
      for (const toml::node& element : *list) {
        Result<FleetGroup> group = readGroup(*element.as_table());
        if (!group) return group.error();
        total += group->count;
        if (total > kMaxCameras) {
          return at(group->line, "the groups come to " + std::to_string(total) +
                                     " cameras, more than " + std::to_string(kMaxCameras));
        }
        groups.push_back(std::move(*group));
      }
    }
    if (groups.empty()) return Error(path_ + ": no groups", Errc::Syntax);
    return groups;
  }

 private:
  Error at(int line, const std::string& text) const {
    return Error(path_ + ":" + std::to_string(line) + ": " + text, Errc::Syntax);
  }
  Error unknown(const toml::key& key) const {
    return at(lineOf(key.source()), "unknown key " + quote(key.str()));
  }
  Error mustBe(const toml::key& key, const char* what) const {
    return at(lineOf(key.source()), "key " + quote(key.str()) + " must be " + what);
  }

  Result<FleetGroup> readGroup(const toml::table& table) const {
    FleetGroup group;
    group.line = lineOf(table.source());
    bool counted = false;
    for (const auto& [key, node] : inOrder(table)) {
      const std::string_view name = key->str();
      if (name == "count") {
        const toml::value<std::int64_t>* count = node->as_integer();
        if (!count) return mustBe(*key, "an integer");
        if (count->get() < 1 || count->get() > kMaxCameras) {
          return mustBe(*key, "between 1 and 10000");
        }
        group.count = count->get();
        counted = true;
        continue;
      }
      if (std::find(std::begin(kFleetWide), std::end(kFleetWide), name) != std::end(kFleetWide)) {
        return at(lineOf(key->source()),
                  "key " + quote(name) + " is set for the whole fleet, not a group");
      }
      const std::optional<FlagKind> kind = kind_(name);
      if (!kind) return unknown(*key);
      Result<std::string> value = text(*key, *node, *kind);
      if (!value) return value.error();
      group.settings.push_back({std::string(name), std::move(*value), lineOf(key->source())});
    }
    if (!counted) return at(group.line, "group without \"count\"");
    return group;
  }

  // The value as the option's text on the command line, if it has the option's type.
  Result<std::string> text(const toml::key& key, const toml::node& node, FlagKind kind) const {
    switch (kind) {
      case FlagKind::Bool:
        if (const auto* b = node.as_boolean()) return std::string(b->get() ? "true" : "false");
        return mustBe(key, "a boolean");
      case FlagKind::Int:
        if (const auto* i = node.as_integer()) return std::to_string(i->get());
        return mustBe(key, "an integer");
      case FlagKind::String:
        if (const auto* s = node.as_string()) return s->get();
        return mustBe(key, "a string");
      case FlagKind::Duration:
        if (const auto* s = node.as_string()) return s->get();
        return mustBe(key, "a string such as \"30s\"");
    }
    return mustBe(key, "of a known kind");
  }

  const std::string& path_;
  const std::function<std::optional<FlagKind>(std::string_view)>& kind_;
};

}  // namespace

Result<std::vector<FleetGroup>> readFleetFile(
    const std::string& path, const std::function<std::optional<FlagKind>(std::string_view)>& kind) {
  Result<std::string> text = readAll(path);
  if (!text) return text.error();
  toml::table root;
  try {
    root = toml::parse(*text, path);
  } catch (const toml::parse_error& error) {
    std::string description(error.description());
    std::replace_if(
        description.begin(), description.end(), [](char c) { return c == '\n' || c == '\r'; },
        ' ');  // one line, whatever the library writes
    return Error(
        path + ":" + std::to_string(lineOf(error.source())) + ": TOML error: " + description,
        Errc::Syntax);
  }
  return Reader(path, kind).read(root);
}

}  // namespace vcam::cli
