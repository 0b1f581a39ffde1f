#pragma once
// The one builder of a Document, fed by each of the readings.

#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "xml/element.h"
#include "xml/reader.h"
#include "xml/reading.h"
#include "xml/scopes.h"

namespace vcam::xml {

// An attribute with its name resolved.
struct ReadAttribute {
  std::string_view space, local, value;
};

// An attribute as it stands in its tag: its qualified name and its value, references replaced.
struct RawAttribute {
  std::string_view name, value;
};

// The builder's stacks, kept by each thread from one document to the next.
struct Scratch {
  std::vector<std::uint32_t> open;
  std::vector<std::string> pending;
  Scopes scopes{hashSalt()};
  std::vector<ReadAttribute> attributes;
  std::vector<std::pair<std::string_view, std::string_view>> declarations;
  std::vector<RawAttribute> raw;
};

inline Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Builds a Document from expat's events, or from the direct reading's, in one pass.
class DocumentBuilder {
 public:
  DocumentBuilder(XML_Parser parser, Document& document, const Shape& shape, unsigned long salt,
                  bool plain)
      : parser_(parser),
        document_(document),
        shape_(shape),
        salt_(salt),
        plain_(plain),
        open_(threadScratch().open),
        pending_(threadScratch().pending),
        scopes_(threadScratch().scopes),
        attributes_(threadScratch().attributes),
        declared_(threadScratch().declarations) {
    open_.clear();
    scopes_.clear();
    for (std::string& text : pending_) text.clear();  // a failed reading may have left some
    document_.nodes_.clear();
    document_.attributes_.clear();
    document_.spaces_.assign(1, Run{});
    document_.chars_.clear();
    document_.attributeChars_.clear();
    document_.spaceChars_.clear();
  }

  // Rows for a document of this size: at most one element per '<' and one attribute per '='
  // in a tag, as counted; reserving them spares the copies of growing.
  void reserve(std::size_t elements, std::size_t attributes, std::size_t chars) {
    document_.nodes_.reserve(std::min(elements, kMaxElements));
    document_.attributes_.reserve(attributes);
    document_.chars_.reserve(chars);
    document_.attributeChars_.reserve(chars);
  }

  bool done() const { return done_; }
  const Error& failure() const { return failure_; }

  // The readings' events, in document order.

  // expat resolved the names; its declarations for this tag came just before.
  void startNamespaced(const XML_Char* name, const XML_Char** atts) {
    attributes_.clear();
    for (const XML_Char** a = atts; *a; a += 2) {
      auto [space, local] = split(a[0]);
      attributes_.push_back({space, local, a[1]});
    }
    declared_.clear();
    for (const auto& [prefix, uri] : declarations_) declared_.emplace_back(prefix, uri);
    auto [space, local] = split(name);
    add(space, local);
    declarations_.clear();
  }

  // A declaration expat's namespaced reading reports for the start tag it hands over next.
  void declare(const XML_Char* prefix, const XML_Char* uri) {
    declarations_.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }

  // Raw names, resolved here against the declarations in scope; anything a namespace-aware
  // reader refuses fails the reading.
  void startPlain(std::string_view name, const RawAttribute* atts, std::size_t count) {
    scopes_.open();
    std::size_t attributes = 0;
    declared_.clear();
    const RawAttribute* const last = atts + count;
    for (const RawAttribute* a = atts; a != last; ++a) {
      const std::string_view n = a->name;
      if (!plainQName(n)) return refuse();
      if (n.substr(0, 5) != "xmlns" || (n.size() > 5 && n[5] != ':')) {
        ++attributes;
        continue;
      }
      const std::string_view prefix = n.size() > 5 ? n.substr(6) : std::string_view();
      if (!scopes_.bind(prefix, a->value)) return refuse();
      if (shape_.namespaceDeclarations) declared_.emplace_back(prefix, a->value);
    }
    // The limit is checked again below; before it, it bounds the search for duplicates.
    if (attributes + declared_.size() > kMaxAttributes) return refuse();
    attributes_.clear();
    for (const RawAttribute* a = atts; a != last; ++a) {
      const std::string_view n = a->name;
      const std::size_t colon = n.find(':');
      if (colon == std::string_view::npos) {
        if (n != "xmlns") attributes_.push_back({{}, n, a->value});
        continue;
      }
      const std::string_view prefix = n.substr(0, colon);
      if (prefix == "xmlns") continue;
      ReadAttribute read{{}, n.substr(colon + 1), a->value};
      if (!scopes_.resolve(prefix, read.space)) return refuse();
      for (const ReadAttribute& other : attributes_)
        if (other.local == read.local && other.space == read.space) return refuse();
      attributes_.push_back(read);
    }
    const std::string_view n = name;
    if (!plainQName(n)) return refuse();
    const std::size_t colon = n.find(':');
    std::string_view space;
    const std::string_view prefix = colon == std::string_view::npos ? "" : n.substr(0, colon);
    if (!scopes_.resolve(prefix, space)) return refuse();
    add(space, colon == std::string_view::npos ? n : n.substr(colon + 1));
  }

  // A processing instruction's target may hold no colon in a namespace-aware reading.
  void instruction(std::string_view target) {
    if (target.find(':') != std::string_view::npos) refuse();
  }

  void text(std::string_view s) {
    if (skipped_ || open_.empty()) return;
    const std::uint32_t index = open_.back();
    if (index == tail_) {
      // Still the last thing written: the text grows in place.
      document_.chars_.append(s);
      document_.nodes_[index].textSize += static_cast<std::uint32_t>(s.size());
    } else {
      // Text after a child waits until the element ends.
      pending_[open_.size() - 1].append(s);
    }
  }

  void end() {
    // expat ends an empty element even when its start stopped the parser.
    if (failure_) return;
    if (plain_) scopes_.close();
    if (skipped_) {
      --skipped_;
      return;
    }
    const std::uint32_t index = open_.back();
    std::string& later = pending_[open_.size() - 1];
    if (!later.empty()) {
      // Name and text are made whole at the end of the buffer, once per element.
      Document::Node& node = document_.nodes_[index];
      const auto at = static_cast<std::uint32_t>(document_.chars_.size());
      document_.chars_.append(document_.chars_, node.at, node.localSize + node.textSize);
      document_.chars_.append(later);
      node.at = at;
      node.textSize += static_cast<std::uint32_t>(later.size());
      later.clear();
    }
    document_.nodes_[index].end = static_cast<std::uint32_t>(document_.nodes_.size());
    if (index == gated_) gated_ = hollowed_ = kNone;
    open_.pop_back();
    tail_ = kNone;
    // The root is complete; the parser reads on, refusing anything but an epilogue after it.
    if (open_.empty()) done_ = true;
  }

 private:
  using Run = Document::Run;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kFewSpaces = 8;

  static std::pair<std::string_view, std::string_view> split(std::string_view n) {
    std::size_t sep = n.rfind(kSeparator);
    if (sep == std::string_view::npos) return {{}, n};
    return {n.substr(0, sep), n.substr(sep + 1)};
  }

  static std::uint32_t append(std::string& chars, std::string_view s) {
    const auto at = static_cast<std::uint32_t>(chars.size());
    chars.append(s);
    return at;
  }

  std::uint32_t intern(std::string_view space) {
    if (space.empty()) return 0;
    if (lastSpace_ && document_.space(lastSpace_) == space) return lastSpace_;
    const auto count = static_cast<std::uint32_t>(document_.spaces_.size());
    // A message uses a handful of namespaces: looked through, they need no table. Past that
    // many the document came to flood it, and the salted table takes over.
    if (count <= kFewSpaces) {
      for (std::uint32_t id = 1; id < count; ++id)
        if (document_.space(id) == space) return lastSpace_ = id;
    } else {
      auto [it, last] = spaceIds_.equal_range(hashSpace(space, salt_));
      for (; it != last; ++it)
        if (document_.space(it->second) == space) return lastSpace_ = it->second;
    }
    const std::uint32_t id = count;
    document_.spaces_.push_back(
        {append(document_.spaceChars_, space), static_cast<std::uint32_t>(space.size())});
    if (id == kFewSpaces) {
      for (std::uint32_t known = 1; known <= id; ++known)
        spaceIds_.emplace(hashSpace(document_.space(known), salt_), known);
    } else if (id > kFewSpaces) {
      spaceIds_.emplace(hashSpace(space, salt_), id);
    }
    return lastSpace_ = id;
  }

  // The question of the Shape, put with the root showing the rows read so far: every one of them
  // is complete but the root's and the gated element's, which has no children yet.
  bool ask(std::string_view space, std::string_view local) {
    if (!shape_.keepChildren) return true;
    Document::Node& root = document_.nodes_[0];
    root.end = static_cast<std::uint32_t>(document_.nodes_.size());
    const bool keep = shape_.keepChildren(Element(&document_, 0), Name{space, local});
    document_.nodes_[0].end = 1;
    return keep;
  }

  void fail(Error e) {
    failure_ = std::move(e);
    if (parser_) XML_StopParser(parser_, XML_FALSE);
  }

  // The reading fails; the namespaced reading that follows words the error.
  void refuse() { fail(Error("xml: not namespace-well-formed")); }

  void add(std::string_view space, std::string_view local) {
    if (open_.size() + skipped_ >= kMaxDepth)
      return fail(Error("xml: elements nested deeper than " + std::to_string(kMaxDepth)));
    if (++elements_ > kMaxElements)
      return fail(Error("xml: more than " + std::to_string(kMaxElements) + " elements"));
    if (attributes_.size() + declared_.size() > kMaxAttributes) return fail(tooManyAttributes());
    if (skipped_) {
      ++skipped_;
      return;
    }
    if (!open_.empty() && open_.back() == gated_) {
      if (!asked_) keep_ = ask(space, local);
      asked_ = true;
      if (!keep_) hollowed_ = gated_;
    }
    const auto index = static_cast<std::uint32_t>(document_.nodes_.size());
    Document::Node& node = document_.nodes_.emplace_back();
    node.space = intern(space);
    node.at = append(document_.chars_, local);
    node.localSize = static_cast<std::uint32_t>(local.size());
    node.firstAttribute = static_cast<std::uint32_t>(document_.attributes_.size());
    node.end = index + 1;
    if (!open_.empty() && open_.back() == hollowed_) {
      // A name only: nothing inside it is kept.
      skipped_ = 1;
      tail_ = kNone;
      return;
    }
    if (open_.size() == 1 && shape_.gated && space == shape_.gated->Space &&
        local == shape_.gated->Local)
      gated_ = index;
    for (const ReadAttribute& read : attributes_) {
      Document::AttributeNode& attribute = document_.attributes_.emplace_back();
      attribute.space = intern(read.space);
      attribute.at = append(document_.attributeChars_, read.local);
      attribute.localSize = static_cast<std::uint32_t>(read.local.size());
      append(document_.attributeChars_, read.value);
      attribute.valueSize = static_cast<std::uint32_t>(read.value.size());
    }
    for (const auto& [prefix, uri] : declared_) {
      Document::AttributeNode& attribute = document_.attributes_.emplace_back();
      attribute.space = intern(kXmlnsNamespace);
      attribute.at = append(document_.attributeChars_, prefix);
      attribute.localSize = static_cast<std::uint32_t>(prefix.size());
      append(document_.attributeChars_, uri);
      attribute.valueSize = static_cast<std::uint32_t>(uri.size());
    }
    if (pending_.size() <= open_.size()) pending_.resize(open_.size() + 1);
    open_.push_back(index);
    tail_ = index;
  }

  XML_Parser parser_;
  Document& document_;
  const Shape& shape_;
  unsigned long salt_;
  bool plain_;                         // names come raw, and are resolved by scopes_
  std::vector<std::uint32_t>& open_;   // the open elements that are kept
  std::vector<std::string>& pending_;  // by depth: an open element's text after its first child
  Scopes& scopes_;
  std::vector<ReadAttribute>& attributes_;  // the start tag's, resolved
  std::vector<std::pair<std::string_view, std::string_view>>& declared_;  // the start tag's kept
  std::size_t skipped_ = 0;         // open elements not kept, inside a name-only one
  std::uint32_t gated_ = kNone;     // the open element whose children the Shape's question decides
  std::uint32_t hollowed_ = kNone;  // the open element whose children are names only
  bool asked_ = false;
  bool keep_ = true;
  std::uint32_t tail_ = kNone;  // the element whose text ends the character buffer
  std::uint32_t lastSpace_ = 0;
  std::unordered_multimap<std::uint64_t, std::uint32_t> spaceIds_;
  std::size_t elements_ = 0;
  // Declarations expat's namespaced reading reported for the start tag it is about to hand over.
  std::vector<std::pair<std::string, std::string>> declarations_;
  bool done_ = false;
  Error failure_;
};

}  // namespace vcam::xml
