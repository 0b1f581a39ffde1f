#pragma once
// Answers read back through the project's own XML reader, so that a test states what an answer
// says and leaves how it is laid out (prefixes, indentation, declarations) to the byte-exact
// goldens. Elements are found by paths of local names, "PTZStatus/Position/PanTilt"; a path may end
// in "@name" for an unprefixed attribute, "PTZStatus/Position/PanTilt@x".

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xml/element.h"
#include "xml/reader.h"

namespace vcam::testing {

inline constexpr std::string_view kSoapNs = "http://www.w3.org/2003/05/soap-envelope";

// What a lookup gives for an element or attribute that is not there; no answer writes it.
inline constexpr std::string_view kAbsent = "(absent)";

// One element of an answer, or none. It shares the answer's tree, so it may outlive the Answer.
class Node {
 public:
  Node() = default;
  Node(std::shared_ptr<const xml::Document> tree, xml::Element element)
      : tree_(std::move(tree)), element_(element) {}

  bool present() const { return static_cast<bool>(element_); }
  const xml::Element* element() const { return element_ ? &element_ : nullptr; }
  std::string name() const { return std::string(element_ ? element_.local() : kAbsent); }
  std::string space() const { return std::string(element_ ? element_.space() : kAbsent); }

  // The element along `path`, each step the first child of that local name; "" is this one.
  Node at(std::string_view path) const {
    xml::Element e = element_;
    while (e && !path.empty()) {
      const auto slash = path.find('/');
      const std::string_view step = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
      xml::Element next;
      for (const xml::Element child : e.children()) {
        if (child.local() == step) {
          next = child;
          break;
        }
      }
      e = next;
    }
    return Node(tree_, e);
  }
  bool has(std::string_view path) const { return valueAt(path).has_value(); }

  // Every child named by the last step of `path`, in order, under the element along the rest.
  std::vector<Node> all(std::string_view path) const {
    const auto slash = path.rfind('/');
    const Node parent = slash == std::string_view::npos ? *this : at(path.substr(0, slash));
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::vector<Node> found;
    if (parent.element_) {
      for (const xml::Element child : parent.element_.children())
        if (child.local() == last) found.emplace_back(tree_, child);
    }
    return found;
  }

  // The character data directly inside the element (or the attribute's value) at `path`.
  std::string text(std::string_view path = {}) const {
    const std::optional<std::string_view> v = valueAt(path);
    return std::string(v ? *v : kAbsent);
  }
  std::vector<std::string> texts(std::string_view path) const {
    std::vector<std::string> out;
    for (const Node& n : all(path)) out.push_back(n.text());
    return out;
  }

  // The local names of the element's children, in order.
  std::vector<std::string> names(std::string_view path = {}) const {
    std::vector<std::string> out;
    if (const xml::Element e = at(path).element_)
      for (const xml::Element child : e.children()) out.emplace_back(child.local());
    return out;
  }

  // Every attribute and leaf text below the element as "path=value" lines in document order,
  // names without their namespaces: two parts compare equal when they say the same.
  std::string flat() const {
    std::string out;
    if (element_) flatten(element_, {}, out);
    return out;
  }

 private:
  std::optional<std::string_view> valueAt(std::string_view path) const {
    const auto mark = path.rfind('@');
    const Node n = at(mark == std::string_view::npos ? path : path.substr(0, mark));
    if (!n.element_) return std::nullopt;
    if (mark == std::string_view::npos) return n.element_.text();
    const std::string_view attribute = path.substr(mark + 1);
    for (const xml::Attribute a : n.element_.attributes())
      if (a.Space.empty() && a.Local == attribute) return a.Value;
    return std::nullopt;
  }

  static void flatten(xml::Element e, const std::string& path, std::string& out) {
    for (const xml::Attribute a : e.attributes())
      out.append(path).append("@").append(a.Local).append("=").append(a.Value).append("\n");
    if (e.children().empty()) {
      out.append(path).append("=").append(e.text()).append("\n");
      return;
    }
    for (const xml::Element child : e.children()) {
      const std::string local(child.local());
      flatten(child, path.empty() ? local : path + "/" + local, out);
    }
  }

  std::shared_ptr<const xml::Document> tree_;
  xml::Element element_;
};

struct Fault {
  std::string code;    // Code/Value
  std::string reason;  // Reason/Text
  std::string detail;  // Detail/Text, or kAbsent
  friend bool operator==(const Fault&, const Fault&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Fault& f) {
    return os << "{" << f.code << " | " << f.reason << " | " << f.detail << "}";
  }
};

// The fault an operation's error becomes.
inline Fault handlerError(std::string detail) {
  return {"Receiver", "Handler error", std::move(detail)};
}

// A SOAP answer: the node is the element inside Body, absent when Body is empty.
class Answer : public Node {
 public:
  // Empty when the body is a SOAP 1.2 Envelope holding only a Body with at most one element;
  // otherwise why not. Every lookup of a malformed answer finds nothing.
  std::string problem;

  bool isFault() const { return name() == "Fault" && space() == kSoapNs; }
  // Absent parts read as kAbsent; an answer that is no fault has the code "(no fault)".
  Fault fault() const {
    if (!isFault()) return {"(no fault)", std::string(kAbsent), std::string(kAbsent)};
    return {text("Code/Value"), text("Reason/Text"), text("Detail/Text")};
  }
  // The Code's subcodes as written, the broadest first: {"ter:InvalidArgVal", "ter:NoProfile"}.
  std::vector<std::string> subcodes() const {
    std::vector<std::string> out;
    if (!isFault()) return out;
    for (Node level = at("Code/Subcode"); level.present(); level = level.at("Subcode"))
      out.push_back(level.text("Value"));
    return out;
  }
};

inline Answer read(std::string_view body) {
  auto tree = std::make_shared<xml::Document>();
  Answer a;
  if (Error e = xml::parse(body, *tree)) {
    a.problem = "not XML: " + e.message();
    return a;
  }
  const xml::Element root = tree->root();
  if (root.local() != "Envelope" || root.space() != kSoapNs) {
    a.problem =
        "the document element is " + std::string(root.local()) + " in " + std::string(root.space());
    return a;
  }
  const xml::Children parts = root.children();
  if (parts.size() != 1 || parts[0].local() != "Body" || parts[0].space() != kSoapNs) {
    a.problem = "the Envelope holds more or other than one Body";
    return a;
  }
  const xml::Children inBody = parts[0].children();
  if (inBody.size() > 1) {
    a.problem = "the Body holds " + std::to_string(inBody.size()) + " elements";
    return a;
  }
  static_cast<Node&>(a) = Node(std::move(tree), inBody.empty() ? xml::Element() : inBody[0]);
  return a;
}

// Reads `body` and checks that it is an answer under the response element `name` in `space`.
inline Answer response(std::string_view body, std::string_view name, std::string_view space) {
  Answer a = read(body);
  EXPECT_EQ(a.problem, "") << body;
  EXPECT_EQ(a.name(), name) << body;
  EXPECT_EQ(a.space(), space) << body;
  return a;
}

// True when `a` is the response element `name` in `space` with nothing inside it.
inline bool isEmptyResponse(const Answer& a, std::string_view name, std::string_view space) {
  const xml::Element* e = a.element();
  return a.problem.empty() && e && e->local() == name && e->space() == space &&
         e->children().empty() && e->attributes().empty() && e->text().empty();
}

// Each path's text (or attribute) in turn, so that a failure names the path.
inline void expectFields(
    const Node& n, std::initializer_list<std::pair<std::string_view, std::string_view>> want) {
  for (const auto& [path, value] : want) EXPECT_EQ(n.text(path), value) << n.name() << "/" << path;
}

// The fault's reason and detail, read through the reader; kAbsent when there is none.
inline std::string faultReason(const std::string& body) { return read(body).fault().reason; }
inline std::string faultDetail(const std::string& body) { return read(body).fault().detail; }

}  // namespace vcam::testing
