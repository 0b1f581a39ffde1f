#pragma once
// Records and their XML, declared once. A record lists its fields with their XML mapping in a
// static `xmlFields` tuple (and may name its own element in `xmlName`); one generic writer and one
// generic reader work from that description:
//
//   struct Vector2D {
//     double X = 0;
//     std::string Space;
//     static constexpr auto xmlFields = std::tuple{
//         xml::attribute("x", &Vector2D::X),
//         xml::attribute("space", &Vector2D::Space, xml::omitEmpty),
//     };
//   };
//
// An element field may name a Prefix: the element is then written as `prefix:Local`, and the
// outermost record element whose fields (at any depth) use the prefix declares it. Reading does
// not look at the prefix: such a field still matches its local name in any namespace.
//
// Field values may be strings, int64_t, double, bool, Joined and TextValues (written only),
// records, std::optional of those (absent is
// never written; on reading it is created when its element is present), std::vector of those
// (one element per entry), whole Elements, or Content. Records that are only read may hold
// std::string_view fields instead of strings: they then view the document they were read from.
//
// A record may also list prefixes its element declares, for QNames in its text, in a static
// `xmlPrefixes` array of Prefix.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "xml/element.h"
#include "xml/numbers.h"
#include "xml/writer.h"

namespace vcam::xml {

// Field options for writing.
enum Options : unsigned {
  none = 0,
  omitEmpty = 1u,  // a string or list that is empty is left out
  omitFalse = 2u,  // a boolean that is false is left out
};

enum class FieldKind { Attribute, Element, Path, Text, Any };

template <FieldKind K, class C, class M>
struct Field {
  static constexpr FieldKind kind = K;
  Name name;               // attribute or element name; for a path, the inner element
  std::string_view outer;  // for a path, the outer element
  M C::*member;
  unsigned options;
  Prefix prefix{};  // writing only: the element's prefix and namespace
};

// A field's name without a namespace matches any namespace on reading and is written without one.
template <class C, class M>
constexpr Field<FieldKind::Attribute, C, M> attribute(std::string_view local, M C::*m,
                                                      unsigned options = none) {
  return {{{}, local}, {}, m, options};
}
template <class C, class M>
constexpr Field<FieldKind::Attribute, C, M> attribute(Name name, M C::*m, unsigned options = none) {
  return {name, {}, m, options};
}
template <class C, class M>
constexpr Field<FieldKind::Element, C, M> element(std::string_view local, M C::*m,
                                                  unsigned options = none) {
  return {{{}, local}, {}, m, options};
}
template <class C, class M>
constexpr Field<FieldKind::Element, C, M> element(Name name, M C::*m, unsigned options = none) {
  return {name, {}, m, options};
}
// Written as `prefix:local`; read by local name in any namespace, as a field without a namespace.
template <class C, class M>
constexpr Field<FieldKind::Element, C, M> element(Prefix prefix, std::string_view local, M C::*m,
                                                  unsigned options = none) {
  return {{{}, local}, {}, m, options, prefix};
}
// The text of element `inner` inside element `outer`, as Fault's Code then Value.
template <class C, class M>
constexpr Field<FieldKind::Path, C, M> path(std::string_view outer, std::string_view inner, M C::*m,
                                            unsigned options = none) {
  return {{{}, inner}, outer, m, options};
}
// The element's own character data.
template <class C, class M>
constexpr Field<FieldKind::Text, C, M> text(M C::*m) {
  return {{}, {}, m, none};
}
// The first child element, whatever its name.
template <class C, class M>
constexpr Field<FieldKind::Any, C, M> any(M C::*m) {
  return {{}, {}, m, none};
}

// Text written as two parts one after the other (a token and its suffix), so that no string is
// built for it; written only.
struct Joined {
  std::string_view Head;
  std::string_view Tail;
};

// A value that holds its own text (a timestamp formatted in place): written as that text, never
// read.
template <class T>
concept TextValue = requires(const T& v) {
  { v.xmlText() } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Record = requires {
  T::xmlFields;
};
template <class T>
concept NamedRecord = Record<T> && requires {
  T::xmlName;
};

// A response record of any type, for writing as its own element. A record of up to kInline bytes
// is held inside, so that answering one allocates nothing; a larger one goes to the heap.
class AnyRecord {
 public:
  static constexpr std::size_t kInline = 320;

  AnyRecord() = default;
  template <NamedRecord R>
  // Implicit, so that a record is passed where any record is asked for.
  AnyRecord(R record) {
    if constexpr (sizeof(Model<R>) <= kInline && alignof(Model<R>) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<R>) {
      impl_ = new (inline_) Model<R>(std::move(record));
    } else {
      impl_ = new Model<R>(std::move(record));
      onHeap_ = true;
    }
  }
  AnyRecord(AnyRecord&& other) noexcept { take(other); }
  AnyRecord& operator=(AnyRecord&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  AnyRecord(const AnyRecord&) = delete;
  AnyRecord& operator=(const AnyRecord&) = delete;
  ~AnyRecord() { reset(); }

  explicit operator bool() const { return impl_ != nullptr; }
  void write(Writer& w, int depth) const { impl_->write(w, depth); }
  Name name() const { return impl_->name(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void write(Writer& w, int depth) const = 0;
    virtual Name name() const = 0;
    // Moves the record into a new model at `at` and returns it; this one is left to destroy.
    virtual Concept* moveTo(void* at) noexcept = 0;
  };
  template <class R>
  struct Model final : Concept {
    explicit Model(R r) : record(std::move(r)) {}
    void write(Writer& w, int depth) const override;
    Name name() const override { return R::xmlName; }
    Concept* moveTo(void* at) noexcept override {
      if constexpr (std::is_nothrow_move_constructible_v<R>) {
        return new (at) Model(std::move(record));
      } else {
        return nullptr;  // never inline, so never asked
      }
    }
    R record;
  };

  void take(AnyRecord& other) noexcept {
    if (!other.impl_) return;
    if (other.onHeap_) {
      impl_ = other.impl_;
      onHeap_ = true;
    } else {
      impl_ = other.impl_->moveTo(inline_);
      other.impl_->~Concept();
    }
    other.impl_ = nullptr;
    other.onHeap_ = false;
  }
  void reset() noexcept {
    if (!impl_) return;
    if (onHeap_) {
      delete impl_;
    } else {
      impl_->~Concept();
    }
    impl_ = nullptr;
    onHeap_ = false;
  }

  alignas(std::max_align_t) unsigned char inline_[kInline];
  Concept* impl_ = nullptr;
  bool onHeap_ = false;
};

// The message a SOAP Body carries: the request element when reading, a response record when
// writing.
class Content {
 public:
  Content() = default;
  Content(AnyRecord record) : record_(std::move(record)) {}  // implicit, as AnyRecord's

  bool present() const { return static_cast<bool>(element_) || static_cast<bool>(record_); }
  const Element* element() const { return element_ ? &element_ : nullptr; }
  // Reading notes the element in the document being read, which must outlive this Content or be
  // handed to `keep`.
  void setElement(Element e) { element_ = e; }
  void keep(std::shared_ptr<const Document> document) { document_ = std::move(document); }
  void write(Writer& w, int depth) const {
    if (record_) {
      record_.write(w, depth);
    } else if (element_) {
      w.element(element_, depth);
    }
  }

 private:
  Element element_;
  std::shared_ptr<const Document> document_;
  AnyRecord record_;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class R, class F>
void forEachField(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, R::xmlFields);
}

// ---- Writing ----

template <class T>
void writeScalar(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.text(v);
  } else if constexpr (TextValue<T>) {
    w.text(v.xmlText());
  } else if constexpr (std::is_same_v<T, Joined>) {
    w.text(v.Head);
    w.text(v.Tail);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.integer(v);
  } else {
    static_assert(std::is_same_v<T, double>, "unsupported scalar type");
    w.number(v);
  }
}

template <class T>
bool omitted(const T& v, unsigned options) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       IsVector<T>::value) {
    return (options & omitEmpty) && v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return (options & omitFalse) && !v;
  } else if constexpr (std::is_same_v<T, Content>) {
    return !v.present();
  } else {
    return false;
  }
}

// The prefixes that the element fields of a record use, its nested records' included; fixed at
// compile time, so that they can be declared on the record's own start tag.
struct PrefixSet {
  std::array<Prefix, 4> items{};
  std::size_t size = 0;
  constexpr void add(Prefix p) {
    for (std::size_t i = 0; i < size; ++i)
      if (items[i].Name == p.Name && items[i].Space == p.Space) return;
    if (size == items.size()) throw "xml: a record uses more than four prefixes";
    items[size++] = p;
  }
};

template <class T>
struct Unwrap {
  using Type = T;
};
template <class T>
struct Unwrap<std::optional<T>> : Unwrap<T> {};
template <class T>
struct Unwrap<std::vector<T>> : Unwrap<T> {};

template <class R>
constexpr void collectPrefixes(PrefixSet& set);

template <class R, class F>
constexpr void collectFieldPrefixes(const F& f, PrefixSet& set) {
  if (!f.prefix.Name.empty()) set.add(f.prefix);
  using M = typename Unwrap<std::remove_cvref_t<decltype(std::declval<R>().*f.member)>>::Type;
  // A record that nests itself (a fault's subcodes) adds nothing more the second time.
  if constexpr (F::kind != FieldKind::Attribute && Record<M> && !std::is_same_v<M, R>)
    collectPrefixes<M>(set);
}

template <class R>
constexpr void collectPrefixes(PrefixSet& set) {
  std::apply([&](const auto&... field) { (collectFieldPrefixes<R>(field, set), ...); },
             R::xmlFields);
}

template <class R>
inline constexpr PrefixSet kPrefixesOf = [] {
  PrefixSet set;
  collectPrefixes<R>(set);
  return set;
}();

template <Record R>
void writeRecord(Writer& w, Name name, const R& r, int depth, Prefix prefix = {});

// Writes `v` as element(s) named `name` at `depth`; returns whether anything was written.
template <class T>
bool writeValue(Writer& w, Name name, const T& v, int depth, Prefix prefix = {}) {
  if constexpr (IsOptional<T>::value) {
    return v.has_value() && writeValue(w, name, *v, depth, prefix);
  } else if constexpr (IsVector<T>::value) {
    for (const auto& item : v) writeValue(w, name, item, depth, prefix);
    return !v.empty();
  } else if constexpr (std::is_same_v<T, Content>) {
    v.write(w, depth);
    return v.present();
  } else if constexpr (std::is_same_v<T, Element>) {
    w.element(v, depth);
    return true;
  } else if constexpr (NamedRecord<T>) {
    writeRecord(w, T::xmlName, v, depth);
    return true;
  } else if constexpr (Record<T>) {
    writeRecord(w, name, v, depth, prefix);
    return true;
  } else {
    w.startTag(name, depth, prefix);
    writeScalar(w, v);
    w.end(name.Local, depth, false, prefix.Name);
    return true;
  }
}

template <class T>
void writeAttribute(Writer& w, Name name, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (v) writeAttribute(w, name, *v);
  } else {
    w.openAttribute(name);
    writeScalar(w, v);
    w.closeAttribute();
  }
}

template <Record R>
void writeRecord(Writer& w, Name name, const R& r, int depth, Prefix prefix) {
  w.openStart(name, depth, prefix);
  for (std::size_t i = 0; i < kPrefixesOf<R>.size; ++i) w.declare(kPrefixesOf<R>.items[i], depth);
  if constexpr (requires { R::xmlPrefixes; })
    for (const Prefix& p : R::xmlPrefixes) w.declare(p, depth);
  forEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::kind == FieldKind::Attribute)
      if (!omitted(r.*f.member, f.options)) writeAttribute(w, f.name, r.*f.member);
  });
  w.closeStart();
  forEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::kind == FieldKind::Text) writeScalar(w, r.*f.member);
  });
  bool children = false;
  forEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if (omitted(r.*f.member, f.options)) return;
    if constexpr (F::kind == FieldKind::Element || F::kind == FieldKind::Any) {
      children |= writeValue(w, f.name, r.*f.member, depth + 1, f.prefix);
    } else if constexpr (F::kind == FieldKind::Path) {
      w.startTag({{}, f.outer}, depth + 1);
      bool inner = writeValue(w, f.name, r.*f.member, depth + 2);
      w.end(f.outer, depth + 1, inner);
      children = true;
    }
  });
  w.end(name.Local, depth, children, prefix.Name);
}

// ---- Reading ----

inline bool matches(Name field, std::string_view space, std::string_view local) {
  return field.Local == local && (field.Space.empty() || field.Space == space);
}

template <class T>
Error parseScalar(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return {};
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    out = text;  // into the document, which the reader of such a record keeps alive
    return {};
  } else {
    Result<T> parsed = [&] {
      if constexpr (std::is_same_v<T, bool>) {
        return parseBool(text);
      } else if constexpr (std::is_same_v<T, int64_t>) {
        return parseInt(text);
      } else {
        static_assert(std::is_same_v<T, double>, "unsupported scalar type");
        return parseDouble(text);
      }
    }();
    if (!parsed) return parsed.error();
    out = *parsed;
    return {};
  }
}

template <Record R>
Error readRecord(const Element& e, R& r);

template <class T>
Error readValue(const Element& e, T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return readValue(e, *v);
  } else if constexpr (IsVector<T>::value) {
    return readValue(e, v.emplace_back());
  } else if constexpr (std::is_same_v<T, Content>) {
    v.setElement(e);
    return {};
  } else if constexpr (std::is_same_v<T, Element>) {
    v = e;
    return {};
  } else if constexpr (Record<T>) {
    return readRecord(e, v);
  } else {
    return parseScalar(e.text(), v);
  }
}

template <class T>
Error readAttribute(std::string_view text, T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) v.emplace();
    return readAttribute(text, *v);
  } else {
    return parseScalar(text, v);
  }
}

std::string mismatch(const Element& e, Name expected);

template <Record R>
Error readRecord(const Element& e, R& r) {
  if constexpr (NamedRecord<R>) {
    constexpr Name n = R::xmlName;
    if (e.local() != n.Local || (!n.Space.empty() && e.space() != n.Space))
      return Error(mismatch(e, n));
  }
  Error err;
  for (const Attribute a : e.attributes()) {
    forEachField<R>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (F::kind == FieldKind::Attribute)
        if (!err && matches(f.name, a.Space, a.Local)) err = readAttribute(a.Value, r.*f.member);
    });
    if (err) return err;
  }
  bool first = true;
  for (const Element c : e.children()) {
    const std::string_view space = c.space(), local = c.local();
    forEachField<R>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if (err) return;
      if constexpr (F::kind == FieldKind::Element) {
        if (matches(f.name, space, local)) err = readValue(c, r.*f.member);
      } else if constexpr (F::kind == FieldKind::Any) {
        if (first) err = readValue(c, r.*f.member);
      } else if constexpr (F::kind == FieldKind::Path) {
        if (local == f.outer)
          for (const Element inner : c.children())
            if (!err && matches(f.name, inner.space(), inner.local()))
              err = readValue(inner, r.*f.member);
      }
    });
    if (err) return err;
    first = false;
  }
  forEachField<R>([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (F::kind == FieldKind::Text)
      if (!err) err = parseScalar(e.text(), r.*f.member);
  });
  return err;
}

}  // namespace detail

template <class R>
void AnyRecord::Model<R>::write(Writer& w, int depth) const {
  detail::writeRecord(w, R::xmlName, record, depth);
}

// Reads record `r` from element `e` by the reading rules; on an error `r` is not to be used.
template <Record R>
Error unmarshal(const Element& e, R& r) {
  return detail::readRecord(e, r);
}

// A whole document: the declaration line, then `root` as the root element.
template <NamedRecord R>
void marshalDocument(std::string& out, const R& root) {
  out.append(kDeclaration);
  Writer w(out);
  detail::writeRecord(w, R::xmlName, root, 0);
}

}  // namespace vcam::xml
