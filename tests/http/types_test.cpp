#include "http/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vcam::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(QueryValue, DecodesLikeUrlQueries) {
  struct Case {
    std::string_view query, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},  // first value wins
      {"a", "a", ""},         // no '=' is an empty value
      {"a=", "a", ""},
      {"a=1", "b", std::nullopt},
      {"", "a", std::nullopt},
      {"x=a+b%20c", "x", "a b c"},  // '+' and %20 are both spaces
      {"k%65y=v", "key", "v"},      // the key is decoded too
      {"a%3Db=c", "a=b", "c"},
      {"x=%2B", "x", "+"},
      {"a=1;b=2&c=3", "c", "3"},  // a ';' spoils only its own pair
      {"a=1;b=2&c=3", "a", std::nullopt},
      {"a=%zz&a=ok", "a", "ok"},  // a bad escape skips the pair
      {"a=%4&a=ok", "a", "ok"},   // so does a truncated one
      {"%zz=1&b=2", "b", "2"},
      {"&&a=1&", "a", "1"},   // empty pairs are ignored
      {"a=x=y", "a", "x=y"},  // only the first '=' splits
      {"=v", "", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryValue(c.query, c.key), c.want) << "query " << c.query << " key " << c.key;
  }
}

TEST(Response, HeaderNamesCompareWithoutCase) {
  Response r;
  r.set("Content-Type", "a");
  r.set("X-One", "1");
  r.headers.emplace_back("content-type", "dup");  // a second field of the same name
  r.set("CONTENT-TYPE", "b");                     // replaces both, where the first one was
  r.set("x-one", std::string("11"));              // the moving form, to the same rules
  EXPECT_EQ(r.headers, (Headers{{"CONTENT-TYPE", "b"}, {"x-one", "11"}}));
  ASSERT_NE(r.find("content-type"), nullptr);
  EXPECT_EQ(*r.find("content-type"), "b");
  EXPECT_EQ(r.find("Content-Typ"), nullptr);
  r.remove("X-ONE");
  EXPECT_EQ(r.headers, (Headers{{"CONTENT-TYPE", "b"}}));
}

TEST(PlainError, SetsTextHeadersAndDropsLength) {
  Response r;
  r.set("Content-Length", "99");
  r.set("content-type", "application/soap+xml");
  r.set("X-Kept", "yes");
  r.body = "old";
  plainError(r, "boom", 503);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "boom\n");
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                                {"X-Kept", "yes"},
                                {"X-Content-Type-Options", "nosniff"}}));
}

}  // namespace
}  // namespace vcam::http
