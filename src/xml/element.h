#pragma once
// A document read whole into one flat table, every name resolved to namespace and local name,
// and light handles onto its elements.
//
// The table is built for cost: an element is one 24-byte row, an attribute a 16-byte row, and
// names, values and texts lie in three character buffers, each namespace once. A request of ten
// thousand small elements costs a few hundred KiB, not the megabytes a tree of strings and
// vectors would.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vcam::xml {

// A resolved name as records declare it; an empty Space means "no namespace" in a record's own
// name and "any namespace" in a field's name.
struct Name {
  std::string_view Space;
  std::string_view Local;
};

// An attribute of a read element: views into its document.
struct Attribute {
  std::string_view Space;
  std::string_view Local;
  std::string_view Value;
};

class Document;
class Children;
class Attributes;

// An element of a Document, or none. A handle: copying it copies two words, and it is valid as
// long as its document lives.
class Element {
 public:
  Element() = default;
  explicit operator bool() const { return document_ != nullptr; }
  friend bool operator==(const Element&, const Element&) = default;

  std::string_view space() const;
  std::string_view local() const;
  std::string_view text() const;  // character data directly inside, in document order
  xml::Attributes attributes() const;
  xml::Children children() const;

 private:
  friend class Document;
  friend class Children;
  friend class DocumentBuilder;
  Element(const Document* document, std::uint32_t index) : document_(document), index_(index) {}

  const Document* document_ = nullptr;
  std::uint32_t index_ = 0;
};

// Elements are stored in document order, each followed by its descendants, so an element's
// children are found by skipping from one to the next over each one's descendants.
class Document {
 public:
  Document() = default;
  // Handles point at the document itself.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The document's element, none when nothing was read.
  Element root() const { return nodes_.empty() ? Element() : Element(this, 0); }
  std::size_t elements() const { return nodes_.size(); }

 private:
  friend class Element;
  friend class Children;
  friend class Attributes;
  friend class DocumentBuilder;

  struct Node {
    std::uint32_t space = 0;  // into spaces_; 0 is no namespace
    std::uint32_t at = 0;     // in chars_: the local name, then the text
    std::uint32_t localSize = 0;
    std::uint32_t textSize = 0;
    // Its attributes run from here to the next element's first attribute.
    std::uint32_t firstAttribute = 0;
    std::uint32_t end = 0;  // the row after its last descendant
  };
  struct AttributeNode {
    std::uint32_t space = 0;
    std::uint32_t at = 0;  // in attributeChars_: the local name, then the value
    std::uint32_t localSize = 0;
    std::uint32_t valueSize = 0;
  };
  struct Run {  // a stretch of spaceChars_
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };

  std::string_view space(std::uint32_t id) const {
    return {spaceChars_.data() + spaces_[id].at, spaces_[id].size};
  }
  std::uint32_t attributesEnd(std::uint32_t index) const {
    return index + 1 < nodes_.size() ? nodes_[index + 1].firstAttribute
                                     : static_cast<std::uint32_t>(attributes_.size());
  }

  std::vector<Node> nodes_;
  std::vector<AttributeNode> attributes_;
  std::vector<Run> spaces_{Run{}};
  std::string chars_;
  std::string attributeChars_;
  std::string spaceChars_;
};

// The children of an element, in order.
class Children {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Element;

    Iterator() = default;
    Element operator*() const { return {document_, index_}; }
    Iterator& operator++() {
      index_ = document_->nodes_[index_].end;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class Children;
    Iterator(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
    const Document* document_ = nullptr;
    std::uint32_t index_ = 0;
  };

  Iterator begin() const { return {document_, first_}; }
  Iterator end() const { return {document_, last_}; }
  bool empty() const { return first_ == last_; }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  // The child at `i` (counted from the first), none past the last.
  Element operator[](std::size_t i) const {
    for (Element c : *this)
      if (i-- == 0) return c;
    return {};
  }

 private:
  friend class Element;
  Children(const Document* document, std::uint32_t first, std::uint32_t last)
      : document_(document), first_(first), last_(last) {}
  const Document* document_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t last_ = 0;
};

// The attributes of an element, in document order.
class Attributes {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Attribute;

    Iterator() = default;
    Attribute operator*() const {
      const Document::AttributeNode& a = document_->attributes_[index_];
      const char* at = document_->attributeChars_.data() + a.at;
      return {document_->space(a.space), {at, a.localSize}, {at + a.localSize, a.valueSize}};
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++index_;
      return was;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class Attributes;
    Iterator(const Document* document, std::uint32_t index) : document_(document), index_(index) {}
    const Document* document_ = nullptr;
    std::uint32_t index_ = 0;
  };

  Iterator begin() const { return {document_, first_}; }
  Iterator end() const { return {document_, last_}; }
  bool empty() const { return first_ == last_; }
  std::size_t size() const { return last_ - first_; }
  Attribute operator[](std::size_t i) const { return *Iterator(document_, first_ + i); }

 private:
  friend class Element;
  Attributes(const Document* document, std::uint32_t first, std::uint32_t last)
      : document_(document), first_(first), last_(last) {}
  const Document* document_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t last_ = 0;
};

inline std::string_view Element::space() const {
  return document_->space(document_->nodes_[index_].space);
}
inline std::string_view Element::local() const {
  const Document::Node& n = document_->nodes_[index_];
  return {document_->chars_.data() + n.at, n.localSize};
}
inline std::string_view Element::text() const {
  const Document::Node& n = document_->nodes_[index_];
  return {document_->chars_.data() + n.at + n.localSize, n.textSize};
}
inline Attributes Element::attributes() const {
  return {document_, document_->nodes_[index_].firstAttribute, document_->attributesEnd(index_)};
}
inline Children Element::children() const {
  return {document_, index_ + 1, document_->nodes_[index_].end};
}

}  // namespace vcam::xml
