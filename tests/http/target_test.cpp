// The request target as a handler sees it: decoded path and raw query.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/escape.h"
#include "http/request_parser.h"

namespace vcam::http {
namespace {

TEST(SplitTarget, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path, query;  // none: refused
  };
  const Case cases[] = {
      {"/a/b?x=%20+y", "/a/b", "x=%20+y"},
      {"/a%20b+c", "/a b+c", ""},  // '+' is itself in a path
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},  // the first '?' splits
      {"*", "*", ""},
      {"http://host:80/p%2Fq?r", "/p/q", "r"},
      {"http://host?r", "", "r"},
      {"http://host", "", ""},
      {"svn+ssh.1-x://h/p", "/p", ""},
      {"", std::nullopt, std::nullopt},
      {"a/b", std::nullopt, std::nullopt},
      {"://h/p", std::nullopt, std::nullopt},
      {"ht_tp://h/p", std::nullopt, std::nullopt},
      {"/a%2", std::nullopt, std::nullopt},
      {"/a%zz", std::nullopt, std::nullopt},
      {"/ok?%zz", "/ok", "%zz"},  // the query is not decoded here
  };
  for (const auto& c : cases) {
    auto t = splitTarget(c.target);
    ASSERT_EQ(t.has_value(), c.path.has_value()) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, *c.path) << c.target;
    EXPECT_EQ(t->query, *c.query) << c.target;
  }
}

TEST(Unescape, PathAndQueryDifferOnlyInPlus) {
  struct Case {
    std::string_view in;
    std::optional<std::string> path, query;
  };
  const Case cases[] = {
      {"a+b", "a+b", "a b"},
      {"%41%6a%6A", "Ajj", "Ajj"},  // either case of hex digit
      {"%2B", "+", "+"},
      {"100%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"%g1", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unescapePath(c.in), c.path) << c.in;
    EXPECT_EQ(unescapeQuery(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace vcam::http
