#include "xml/reader.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "xml/numbers.h"

namespace vcam::xml {
namespace {

// Separates namespace and local name in expat's resolved names; a character XML never holds.
constexpr char kSeparator = '\x01';

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a pseudo-attribute of an XML declaration's body, or none.
bool pseudoAttribute(std::string_view body, std::string_view name, std::string_view& value) {
  std::size_t at = 0;
  while ((at = body.find(name, at)) != std::string_view::npos) {
    bool startsWord = at == 0 || isSpace(body[at - 1]);
    std::size_t i = at + name.size();
    at = i;
    if (!startsWord) continue;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != '=') continue;
    ++i;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    char quote = body[i++];
    std::size_t close = body.find(quote, i);
    if (close == std::string_view::npos) return false;
    value = body.substr(i, close - i);
    return true;
  }
  return false;
}

Error checkDeclaration(std::string_view body) {
  std::string_view version, encoding;
  if (pseudoAttribute(body, "version", version) && version != "1.0")
    return Error("xml: unsupported version \"" + std::string(version) +
                 "\"; only version 1.0 is supported");
  if (pseudoAttribute(body, "encoding", encoding) && !equalFoldAscii(encoding, "utf-8"))
    return Error("xml: encoding \"" + std::string(encoding) +
                 "\" declared but only UTF-8 is supported");
  return {};
}

// Entity references in passed-over text must still be ones we know.
Error checkReferences(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    std::size_t semi = text.find(';', at);
    if (semi == std::string_view::npos)
      return Error("xml: invalid character entity (no semicolon)");
    std::string_view ref = text.substr(at + 1, semi - at - 1);
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") continue;
    bool numeric = ref.size() > 1 && ref[0] == '#';
    if (numeric) {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits)
        ok &= (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (ok) continue;
    }
    return Error("xml: invalid character entity &" + std::string(ref) + ";");
  }
  return {};
}

Error tooManyAttributes() {
  return Error("xml: an element with more than " + std::to_string(kMaxAttributes) + " attributes");
}

// Expat builds its tables for all of a tag's attributes before our handler may refuse the tag, so
// one tag with a few hundred thousand of them costs tens of MiB first. Large documents are
// therefore counted before expat sees them: in a well-formed start tag, every '=' outside a quoted
// value follows an attribute name. Namespace declarations count here as well, so the bound is
// twice the limit; the tree's own count then applies the limit itself. Small documents cannot
// hold enough attributes to matter.
constexpr std::size_t kCountAttributesFrom = 16 * 1024;

// What the pass counts: start tags, and '=' outside values in them (attributes and namespace
// declarations).
struct Counts {
  std::size_t tags = 0;
  std::size_t equals = 0;
};

Error countTags(std::string_view s, Counts& counts) {
  constexpr auto npos = std::string_view::npos;
  for (std::size_t i = s.find('<'); i != npos; i = s.find('<', i)) {
    if (s.compare(i, 4, "<!--") == 0) {
      i = s.find("-->", i + 4);
      if (i == npos) break;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = s.find("]]>", i + 9);
      if (i == npos) break;
      continue;
    }
    ++i;
    if (i < s.size() && (s[i] == '/' || s[i] == '?' || s[i] == '!')) continue;
    ++counts.tags;
    std::size_t attributes = 0;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++attributes > 2 * kMaxAttributes) return tooManyAttributes();
        ++counts.equals;
      } else if (c == '>') {
        break;
      }
    }
  }
  return {};
}

// Finds the first start tag, passing over the prolog; checks any XML declaration on the way.
Error skipProlog(std::string_view doc, std::size_t& root) {
  std::size_t i = 0;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (true) {
    std::size_t lt = doc.find('<', i);
    if (Error e = checkReferences(
            doc.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i)))
      return e;
    if (lt == std::string_view::npos) return Error("EOF");
    std::string_view rest = doc.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      std::size_t close = doc.find("-->", lt + 4);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in comment");
      i = close + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      std::size_t close = doc.find("]]>", lt + 9);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in CDATA section");
      i = close + 3;
    } else if (rest.substr(0, 2) == "<?") {
      std::size_t close = doc.find("?>", lt + 2);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in processing instruction");
      std::string_view pi = doc.substr(lt + 2, close - lt - 2);
      std::size_t nameEnd = 0;
      while (nameEnd < pi.size() && !isSpace(pi[nameEnd])) ++nameEnd;
      if (pi.substr(0, nameEnd) == "xml")
        if (Error e = checkDeclaration(pi.substr(nameEnd))) return e;
      i = close + 2;
    } else if (rest.substr(0, 2) == "<!") {
      // A document type declaration or other directive: up to the '>' that balances it, past
      // quoted strings, nested markup declarations and comments.
      std::size_t j = lt + 2;
      int depth = 1;
      char quote = 0;
      while (j < doc.size() && depth > 0) {
        char c = doc[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (doc.substr(j, 4) == "<!--") {
          std::size_t close = doc.find("-->", j + 4);
          if (close == std::string_view::npos) break;
          j = close + 2;
        } else if (c == '<') {
          ++depth;
        } else if (c == '>') {
          --depth;
        }
        ++j;
      }
      if (depth > 0) return Error("XML syntax error: unexpected EOF in directive");
      i = j;
    } else {
      root = lt;
      return {};
    }
  }
}

// A salted FNV-1a: namespaces come from the request, so their table must not be floodable.
std::uint64_t hashSpace(std::string_view s, std::uint64_t salt) {
  std::uint64_t h = 14695981039346656037ull ^ salt;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

struct SaltedHash {
  std::uint64_t salt;
  std::size_t operator()(const std::string& s) const { return hashSpace(s, salt); }
};

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A name as a namespace-aware reader accepts it: at most one colon, with a name on either side.
// Uncertain (a non-ASCII first letter after the colon) counts as refused: the namespaced reading
// that then runs decides.
bool plainQName(std::string_view n) {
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

unsigned long hashSalt();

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

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

class DirectReader;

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

  static void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    static_cast<DocumentBuilder*>(data)->startNamespaced(name, atts);
  }
  static void onPlainStart(void* data, const XML_Char* name, const XML_Char** atts) {
    std::vector<RawAttribute>& raw = threadScratch().raw;
    raw.clear();
    for (const XML_Char** a = atts; *a; a += 2) raw.push_back({a[0], a[1]});
    static_cast<DocumentBuilder*>(data)->startPlain(name, raw.data(), raw.size());
  }
  static void onInstruction(void* data, const XML_Char* target, const XML_Char*) {
    static_cast<DocumentBuilder*>(data)->instruction(target);
  }
  static void onEnd(void* data, const XML_Char*) { static_cast<DocumentBuilder*>(data)->end(); }
  static void onNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto* b = static_cast<DocumentBuilder*>(data);
    b->declarations_.emplace_back(prefix ? prefix : "", uri ? uri : "");
  }
  static void onText(void* data, const XML_Char* s, int len) {
    static_cast<DocumentBuilder*>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
  }

  bool done() const { return done_; }
  const Error& failure() const { return failure_; }

 private:
  friend class DirectReader;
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
    if (open_.empty()) {
      // The first element is complete: nothing after it is examined.
      done_ = true;
      if (parser_) XML_StopParser(parser_, XML_FALSE);
    }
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

namespace {

// What the direct reading does with each byte of text: kept as it is, or looked at.
enum class TextByte : std::uint8_t { Plain, Special, Refused };

constexpr auto kTextBytes = [] {
  std::array<TextByte, 256> bytes{};
  for (auto& b : bytes) b = TextByte::Refused;  // controls, DEL and all of non-ASCII
  for (int c = 0x20; c < 0x7F; ++c) bytes[c] = TextByte::Plain;
  bytes['\t'] = bytes['\n'] = TextByte::Plain;
  for (char c : {'<', '&', ']', '\r'}) bytes[static_cast<unsigned char>(c)] = TextByte::Special;
  return bytes;
}();

// Bytes an attribute value holds as they are: not its quotes, and nothing to decode or refuse.
constexpr auto kValueBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : {'"', '\'', '&', '<'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

constexpr auto kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = kTextBytes[c] == TextByte::Plain;
  return plain;
}();

constexpr auto kSpaceBytes = [] {
  std::array<bool, 256> space{};
  for (char c : {' ', '\t', '\n', '\r'}) space[static_cast<unsigned char>(c)] = true;
  return space;
}();

constexpr auto kNameStart = [] {
  std::array<bool, 256> start{};
  for (int c = 'a'; c <= 'z'; ++c) start[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) start[c] = true;
  start['_'] = start[':'] = true;
  return start;
}();

constexpr auto kNameByte = [] {
  std::array<bool, 256> name = kNameStart;
  for (int c = '0'; c <= '9'; ++c) name[c] = true;
  name['.'] = name['-'] = true;
  return name;
}();

bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The open elements' names and the decoded attribute values of a tag, kept per thread.
struct DirectScratch {
  std::vector<std::string_view> open;
  std::vector<RawAttribute> attributes;
  struct Decoded {
    std::uint32_t attribute, from, to;  // the attribute's index, its value's place in values
  };
  std::vector<Decoded> decoded;
  std::string values;
  std::string text;
};

}  // namespace

// Reads the common shape of a request without expat: ASCII markup, elements, attributes,
// comments, the predefined entities and character references. Whatever else it meets (CDATA,
// a processing instruction, a non-ASCII byte, anything not well-formed) it leaves, and the
// document is read again by expat, which also words every error. What it accepts, expat accepts
// alike: the fuzzer holds the two to that.
class DirectReader {
 public:
  DirectReader(std::string_view doc, DocumentBuilder& builder)
      : doc_(doc), b_(builder), scratch_(scratch()) {
    scratch_.open.clear();
  }

  // True when the root element was read to its end tag and the builder took all of it.
  bool run() {
    while (at_ < doc_.size()) {
      if (doc_[at_] != '<') {
        if (!text()) return false;
        continue;
      }
      const char next = at_ + 1 < doc_.size() ? doc_[at_ + 1] : '\0';
      bool ok;
      if (next == '/') {
        ok = endTag();
      } else if (next == '!') {
        ok = comment();
      } else {
        ok = startTag();
      }
      if (!ok || b_.failure_) return false;
      if (b_.done_) return true;
    }
    return false;
  }

 private:
  static DirectScratch& scratch() {
    thread_local DirectScratch s;
    return s;
  }

  // The first place from `i` on whose byte is not in `set`. The position is kept in a local:
  // a member would be stored back on every byte, since the bytes read may alias it.
  std::size_t skipWhile(const std::array<bool, 256>& set, std::size_t i) const {
    const char* const data = doc_.data();
    const std::size_t size = doc_.size();
    while (i < size && set[static_cast<unsigned char>(data[i])]) ++i;
    return i;
  }
  void skipSpace() { at_ = skipWhile(kSpaceBytes, at_); }
  char peek() const { return at_ < doc_.size() ? doc_[at_] : '\0'; }

  std::string_view name() {
    const std::size_t from = at_;
    if (at_ >= doc_.size() || !kNameStart[static_cast<unsigned char>(doc_[at_])]) return {};
    at_ = skipWhile(kNameByte, at_ + 1);
    // A non-ASCII byte may continue the name: left to expat.
    if (at_ < doc_.size() && static_cast<unsigned char>(doc_[at_]) >= 0x80) return {};
    return doc_.substr(from, at_ - from);
  }

  // A reference at `at_` ('&'), appended to out as the character it stands for.
  bool reference(std::string& out) {
    const std::size_t semi = doc_.find(';', at_ + 1);
    if (semi == std::string_view::npos || semi - at_ > 12) return false;
    const std::string_view ref = doc_.substr(at_ + 1, semi - at_ - 1);
    at_ = semi + 1;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t c = 0;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          return false;
        }
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (c > 0x10FFFF) return false;
      }
      if (!isXmlChar(c)) return false;
      appendUtf8(out, c);
      return true;
    }
    char c;
    if (ref == "lt") {
      c = '<';
    } else if (ref == "gt") {
      c = '>';
    } else if (ref == "amp") {
      c = '&';
    } else if (ref == "apos") {
      c = '\'';
    } else if (ref == "quot") {
      c = '"';
    } else {
      return false;
    }
    out.push_back(c);
    return true;
  }

  // Character data up to the next '<', handed over in runs; line ends read as one line feed.
  bool text() {
    std::size_t run = at_;
    while (true) {
      at_ = skipWhile(kPlainText, at_);
      if (at_ >= doc_.size()) return false;
      const char c = doc_[at_];
      if (kTextBytes[static_cast<unsigned char>(c)] == TextByte::Refused) return false;
      if (c == ']') {
        if (doc_.substr(at_, 3) == "]]>") return false;
        ++at_;
        continue;
      }
      if (at_ > run) b_.text(doc_.substr(run, at_ - run));
      if (b_.failure_) return false;
      if (c == '<') return true;
      std::string& decoded = scratch_.text;
      decoded.clear();
      if (c == '\r') {
        decoded.push_back('\n');
        at_ += doc_.substr(at_, 2) == "\r\n" ? 2 : 1;
      } else if (!reference(decoded)) {
        return false;
      }
      b_.text(decoded);
      run = at_;
    }
  }

  // An attribute's value between its quotes: a view of the document, or, when it holds
  // references or white space other than spaces, decoded at the end of values.
  bool value(std::uint32_t index) {
    const char quote = peek();
    if (quote != '"' && quote != '\'') return false;
    const std::size_t from = ++at_;
    bool decoded = false;
    std::string& values = scratch_.values;
    const std::size_t start = values.size();
    std::size_t run = from;
    while (true) {
      at_ = skipWhile(kValueBytes, at_);
      if (at_ >= doc_.size()) return false;
      const char c = doc_[at_];
      if (c == quote) break;
      if (c == '"' || c == '\'') {
        ++at_;
        continue;
      }
      if (c == '<' || kTextBytes[static_cast<unsigned char>(c)] == TextByte::Refused) return false;
      decoded = true;
      values.append(doc_.data() + run, at_ - run);
      if (c == '&') {
        if (!reference(values)) return false;
      } else {
        // Attribute-value normalisation: each white space character, a CR LF pair as one.
        values.push_back(' ');
        at_ += doc_.substr(at_, 2) == "\r\n" ? 2 : 1;
      }
      run = at_;
    }
    if (decoded) {
      values.append(doc_.data() + run, at_ - run);
      scratch_.decoded.push_back(
          {index, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(values.size())});
    } else {
      scratch_.attributes[index].value = doc_.substr(from, at_ - from);
    }
    ++at_;
    return true;
  }

  bool startTag() {
    ++at_;
    const std::string_view element = name();
    if (element.empty()) return false;
    std::vector<RawAttribute>& attributes = scratch_.attributes;
    attributes.clear();
    scratch_.values.clear();
    scratch_.decoded.clear();
    bool empty = false;
    while (true) {
      const char c = peek();
      if (c == '>') {
        ++at_;
        break;
      }
      if (c == '/') {
        if (at_ + 1 >= doc_.size() || doc_[at_ + 1] != '>') return false;
        at_ += 2;
        empty = true;
        break;
      }
      if (!isSpace(c)) return false;
      skipSpace();
      if (peek() == '>' || peek() == '/') continue;
      RawAttribute& attribute = attributes.emplace_back();
      attribute.name = name();
      if (attribute.name.empty()) return false;
      // Duplicates are expat's to word; a tag with this many is expat's to refuse.
      if (attributes.size() > kMaxAttributes) return false;
      for (std::size_t i = 0; i + 1 < attributes.size(); ++i)
        if (attributes[i].name == attribute.name) return false;
      skipSpace();
      if (peek() != '=') return false;
      ++at_;
      skipSpace();
      if (!value(static_cast<std::uint32_t>(attributes.size() - 1))) return false;
    }
    // Views of the decoded values are made once the buffer no longer grows.
    for (const DirectScratch::Decoded& d : scratch_.decoded)
      attributes[d.attribute].value =
          std::string_view(scratch_.values).substr(d.from, d.to - d.from);
    b_.startPlain(element, attributes.data(), attributes.size());
    if (b_.failure_) return false;
    if (empty) {
      b_.end();
    } else {
      scratch_.open.push_back(element);
    }
    return true;
  }

  bool endTag() {
    at_ += 2;
    const std::string_view element = name();
    if (element.empty() || scratch_.open.empty() || scratch_.open.back() != element) return false;
    skipSpace();
    if (peek() != '>') return false;
    ++at_;
    scratch_.open.pop_back();
    b_.end();
    return true;
  }

  bool comment() {
    if (doc_.substr(at_, 4) != "<!--") return false;  // CDATA, a declaration: expat's
    const std::size_t from = at_ + 4;
    const std::size_t dashes = doc_.find("--", from);
    if (dashes == std::string_view::npos || dashes + 2 >= doc_.size() || doc_[dashes + 2] != '>')
      return false;
    for (std::size_t i = from; i < dashes; ++i) {
      const auto c = static_cast<unsigned char>(doc_[i]);
      if (c >= 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
    at_ = dashes + 3;
    return true;
  }

  std::string_view doc_;
  DocumentBuilder& b_;
  DirectScratch& scratch_;
  std::size_t at_ = 0;
};

namespace {

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// One random hash salt for the process: the parser's guard against hash flooding stays, without
// a call for fresh randomness on every request.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    std::random_device device;
    unsigned long s = (static_cast<unsigned long>(device()) << 32) ^ device();
    return s ? s : 1;
  }();
  return salt;
}

// Each thread keeps its parsers and resets them between documents: creating a parser costs more
// than parsing a typical request. The plain one reads every document; the namespaced one only
// words the error of one refused, and names the first element.
std::unique_ptr<XML_ParserStruct, ParserDeleter>& threadParser(bool plain) {
  thread_local std::unique_ptr<XML_ParserStruct, ParserDeleter> parsers[2];
  return parsers[plain ? 1 : 0];
}

// A reset keeps the parser's tables and pools at their largest, so after a large document the
// parser goes: its memory would otherwise stay with the thread.
constexpr std::size_t kLargeDocument = 256 * 1024;

struct ReleaseIfLarge {
  std::size_t size;
  ~ReleaseIfLarge() {
    if (size > kLargeDocument) {
      threadParser(true).reset();
      threadParser(false).reset();
      threadScratch() = Scratch{};
    }
  }
};

// A parser made ready for a new document.
XML_Parser readyParser(bool plain) {
  auto& parser = threadParser(plain);
  if (!parser || !XML_ParserReset(parser.get(), "UTF-8"))
    parser.reset(plain ? XML_ParserCreate("UTF-8") : XML_ParserCreateNS("UTF-8", kSeparator));
  if (parser) XML_SetHashSalt(parser.get(), hashSalt());
  return parser.get();
}

Error read(std::string_view body, const Counts& counts, Document& out, const Shape& shape,
           bool plain) {
  XML_Parser parser = readyParser(plain);
  if (!parser) return Error("xml: out of memory");
  DocumentBuilder b(parser, out, shape, hashSalt(), plain);
  if (counts.tags) b.reserve(counts.tags, counts.equals, body.size());
  XML_SetUserData(parser, &b);
  if (plain) {
    XML_SetElementHandler(parser, &DocumentBuilder::onPlainStart, &DocumentBuilder::onEnd);
    XML_SetProcessingInstructionHandler(parser, &DocumentBuilder::onInstruction);
  } else {
    XML_SetElementHandler(parser, &DocumentBuilder::onStart, &DocumentBuilder::onEnd);
    if (shape.namespaceDeclarations)
      XML_SetStartNamespaceDeclHandler(parser, &DocumentBuilder::onNamespace);
  }
  XML_SetCharacterDataHandler(parser, &DocumentBuilder::onText);

  // Fed in slices: expat copies what it is given into a buffer of its own, which then holds a
  // slice (or the longest token) instead of the whole document.
  constexpr std::size_t kSlice = 64 * 1024;
  XML_Status status = XML_STATUS_OK;
  for (std::size_t at = 0; status == XML_STATUS_OK;) {
    std::size_t n = std::min(kSlice, body.size() - at);
    bool last = at + n == body.size();
    status = XML_Parse(parser, body.data() + at, static_cast<int>(n), last);
    at += n;
    if (last) break;
  }
  if (b.done()) return {};
  if (b.failure()) return b.failure();
  XML_Error code = XML_GetErrorCode(parser);
  if (status == XML_STATUS_OK || code == XML_ERROR_NONE)
    return Error("XML syntax error: unexpected EOF");
  return Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
               ": " + XML_ErrorString(code));
}

// Read without expat when the direct reading takes the whole document.
bool readDirect(std::string_view body, const Counts& counts, Document& out, const Shape& shape) {
  DocumentBuilder b(nullptr, out, shape, hashSalt(), true);
  if (counts.tags) b.reserve(counts.tags, counts.equals, body.size());
  return DirectReader(body, b).run();
}

enum class Reading { Direct, Plain, Namespaced, Any };

Error readAs(std::string_view document, Document& out, const Shape& shape, Reading reading) {
  std::size_t start = 0;
  if (Error e = skipProlog(document, start)) return e;
  const std::string_view body = document.substr(start);
  // Offsets in the document's table are 32 bits wide.
  if (body.size() > UINT32_MAX / 2) return Error("xml: document too large");
  Counts counts;
  if (body.size() >= kCountAttributesFrom)
    if (Error e = countTags(body, counts)) return e;
  ReleaseIfLarge release{body.size()};
  if (reading == Reading::Namespaced) return read(body, counts, out, shape, false);
  if (reading == Reading::Direct || reading == Reading::Any) {
    if (readDirect(body, counts, out, shape)) return {};
    if (reading == Reading::Direct) return Error("xml: left to expat");
  }
  Error plain = read(body, counts, out, shape, true);
  if (!plain || reading == Reading::Plain) return plain;
  // Refused: read again the way expat resolves namespaces itself, for its exact error (which
  // the plain reading, stopping at the first doubt, may not have reached in the same words).
  return read(body, counts, out, shape, false);
}

}  // namespace

Error parse(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Any);
}

Error detail::parseNamespaced(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Namespaced);
}

Error detail::parsePlain(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Plain);
}

Error detail::parseDirect(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Direct);
}

std::string firstStartTagLocalName(std::string_view document) {
  std::size_t start = 0;
  if (skipProlog(document, start)) return {};
  ReleaseIfLarge release{document.size() - start};
  XML_Parser parser = readyParser(false);
  if (!parser) return {};
  struct State {
    XML_Parser parser;
    std::string local;
  } state{parser, {}};
  XML_SetUserData(parser, &state);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* st = static_cast<State*>(data);
    std::string_view n(name);
    st->local.assign(n.substr(n.rfind(kSeparator) + 1));
    XML_StopParser(st->parser, XML_FALSE);
  });
  std::string_view body = document.substr(start);
  std::size_t n = std::min<std::size_t>(body.size(), 1 << 30);
  XML_Parse(parser, body.data(), static_cast<int>(n), n == body.size());
  return state.local;
}

}  // namespace vcam::xml
