#pragma once
// The namespace prefixes in scope, for the readings that resolve raw names themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xml/reader.h"
#include "xml/reading.h"

namespace vcam::xml {

// For the table of prefixes, which come from the request as the namespaces do.
struct SaltedHash {
  std::uint64_t salt;
  std::size_t operator()(const std::string& s) const { return hashSpace(s, salt); }
};

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A name as a namespace-aware reader accepts it: at most one colon, with a name on either side.
// Uncertain (a non-ASCII first letter after the colon) counts as refused: the namespaced reading
// that then runs decides.
inline bool plainQName(std::string_view n) {
  const std::size_t colon = n.find(':');
  if (colon == std::string_view::npos) return true;
  if (colon == 0 || colon + 1 == n.size() || n.find(':', colon + 1) != std::string_view::npos)
    return false;
  const auto c = static_cast<unsigned char>(n[colon + 1]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The prefixes in scope, innermost last: a start tag's declarations are pushed and its end
// pops them. Kept per thread so that a reading allocates nothing for them.
class Scopes {
 public:
  explicit Scopes(std::uint64_t salt) : table_(0, SaltedHash{salt}) {}

  void clear() {
    bindings_.clear();
    chars_.clear();
    marks_.clear();
    table_.clear();
    tabled_ = false;
  }
  void open() { marks_.push_back(static_cast<std::uint32_t>(bindings_.size())); }
  void close() {
    const std::uint32_t keep = marks_.back();
    marks_.pop_back();
    while (bindings_.size() > keep) {
      const Binding& b = bindings_.back();
      if (tabled_) {
        std::string prefix(prefixOf(b));
        if (b.shadowed == kNone)
          table_.erase(prefix);
        else
          table_[prefix] = b.shadowed;
      }
      chars_.resize(b.at);
      bindings_.pop_back();
    }
  }

  // False for a declaration a namespace-aware reader refuses.
  bool bind(std::string_view prefix, std::string_view uri) {
    if (!prefix.empty() && uri.empty()) return false;  // only the default may be undeclared
    if (prefix == "xmlns") return false;
    if (prefix == "xml") {
      if (uri != kXmlNamespace) return false;
    } else if (uri == kXmlNamespace || uri == kXmlnsNamespace) {
      return false;
    }
    const auto index = static_cast<std::uint32_t>(bindings_.size());
    Binding& b = bindings_.emplace_back();
    b.at = static_cast<std::uint32_t>(chars_.size());
    b.prefixSize = static_cast<std::uint32_t>(prefix.size());
    b.uriSize = static_cast<std::uint32_t>(uri.size());
    chars_.append(prefix);
    chars_.append(uri);
    if (tabled_) {
      record(index);
    } else if (bindings_.size() > kFew) {
      // Past a few, a document declaring on and on would make every look-up a long walk.
      tabled_ = true;
      for (std::uint32_t i = 0; i < bindings_.size(); ++i) record(i);
    }
    return true;
  }

  // The namespace of `prefix` ("" for the default), empty for none; false when it is unbound.
  // The view lasts until the next declaration.
  bool resolve(std::string_view prefix, std::string_view& uri) const {
    if (prefix == "xml") {
      uri = kXmlNamespace;
      return true;
    }
    if (tabled_) {
      auto it = table_.find(std::string(prefix));
      if (it != table_.end()) {
        uri = uriOf(bindings_[it->second]);
        return true;
      }
    } else {
      for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b)
        if (prefixOf(*b) == prefix) {
          uri = uriOf(*b);
          return true;
        }
    }
    uri = {};
    return prefix.empty();
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::size_t kFew = 16;
  struct Binding {
    std::uint32_t at = 0;
    std::uint32_t prefixSize = 0;
    std::uint32_t uriSize = 0;
    std::uint32_t shadowed = kNone;  // the binding of the same prefix it hides, when tabled
  };

  std::string_view prefixOf(const Binding& b) const {
    return std::string_view(chars_).substr(b.at, b.prefixSize);
  }
  std::string_view uriOf(const Binding& b) const {
    return std::string_view(chars_).substr(b.at + b.prefixSize, b.uriSize);
  }
  void record(std::uint32_t index) {
    auto [it, fresh] = table_.try_emplace(std::string(prefixOf(bindings_[index])), index);
    bindings_[index].shadowed = fresh ? kNone : it->second;
    it->second = index;
  }

  std::vector<Binding> bindings_;
  std::string chars_;
  std::vector<std::uint32_t> marks_;  // per open element: the bindings before its own
  std::unordered_map<std::string, std::uint32_t, SaltedHash> table_;
  bool tabled_ = false;
};

}  // namespace vcam::xml
