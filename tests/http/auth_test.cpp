/*
 * Exercises the server's HTTP authentication from the client's side: the challenges it sends, the
 * Basic and Digest answers it takes or refuses, and the configuration that turns it on. Expected
 * Digest responses come from a small hash helper here, which is itself pinned to published values
 * first. Most tests share a fixture whose authenticator reads a clock held in the fixture, so
 * nonce age changes only when a test moves that clock. The usual path is to take a nonce from a
 * challenge, build an Authorization field around it, and pass it to check(). Counts of used nonces
 * persist in the fixture's authenticator, so tests that are not about replay check against fresh
 * counts. A last test runs the curl program against a live server.
 */
#include "http/auth.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "http/running_server.h"
#include "server/http_auth.h"

namespace vcam::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Serves both as the request target and as the Digest uri, so the two agree unless a test changes
// one. The query is part of what gets hashed.
constexpr char kTarget[] = "/onvif/snapshot?profile=profile_0";

// Digest worked out here from RFC 7616 section 3.4.1, apart from the code under test.
std::string hexHash(const EVP_MD* md, const std::string& text) {
  // Sized for the largest digest OpenSSL supports; size then says how many bytes were really
  // written, 16 for MD5 and 32 for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    // Two hex digits and the terminating zero. The digits must be lower case, because the hex text
    // of one hash is fed into the next.
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// Filled by position throughout these tests, so reordering the string members would still compile
// and quietly hash the wrong values.
struct DigestInput {
  const EVP_MD* md;
  std::string user, realm, password, method, uri, nonce, nc, cnonce, qop;
};

// Joins hash(user:realm:password) and hash(method:uri) with the nonce, count, cnonce and qop
// between them, then hashes the result. This is the form used when qop is present; the realm and
// user go in unquoted, as plain text.
std::string digestResponse(const DigestInput& d) {
  std::string ha1 = hexHash(d.md, d.user + ":" + d.realm + ":" + d.password);
  std::string ha2 = hexHash(d.md, d.method + ":" + d.uri);
  return hexHash(d.md, ha1 + ":" + d.nonce + ":" + d.nc + ":" + d.cnonce + ":" + d.qop + ":" + ha2);
}

// Anchors the helper to known answers, so that a failure in the later Digest tests points at the
// authenticator and not at the expected value. The same input is hashed with both algorithms.
TEST(DigestHelper, ReproducesTheWorkedExampleOfRfc7616) {
  DigestInput d{EVP_md5(),
                "Mufasa",
                "http-auth@example.org",
                "Circle of Life",
                "GET",
                "/dir/index.html",
                "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                "00000001",
                "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                "auth"};
  EXPECT_EQ(digestResponse(d), "8ca523f5e9506fed4657c9700eebdbec");
  d.md = EVP_sha256();
  EXPECT_EQ(digestResponse(d), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

// An authenticator for admin / "pa:ss wörd" whose clock the test moves.
class AuthTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "admin";
  // The colon checks that Basic credentials are split at the first ':' only, the space and the
  // two-byte UTF-8 letter that the bytes pass through unchanged.
  static constexpr char kPassword[] = "pa:ss w\xc3\xb6rd";

  // Starts well above zero, so a test can also step the clock back.
  TimePoint now{seconds(1'000'000)};
  NonceCounts counts;
  // Must stay below now and counts: members are built in order, and this initializer uses both.
  // The clock lambda reads now on each call, so a change to now takes effect at once.
  Authenticator auth{"vcamd", {kUser, kPassword}, counts, [this] { return now; }};

  // An empty authorization means no Authorization header at all, which is how the tests ask for a
  // plain challenge.
  Request request(std::string authorization, std::string method = "GET") const {
    Request r;
    r.method = std::move(method);
    r.target = kTarget;
    if (!authorization.empty()) r.headers.emplace_back("Authorization", std::move(authorization));
    return r;
  }

  // The nonce of a fresh challenge.
  std::string nonce() {
    // Goes through the fixture's authenticator, so the nonce carries the current value of now.
    // Asking twice without moving the clock is expected to give the same nonce, which the expiry
    // test relies on.
    Response w;
    EXPECT_FALSE(auth.check(request(""), w));
    std::smatch m;
    // Headers 0 and 1 describe the body; index 2 is the first challenge. at() throws if the
    // challenge is shorter than expected, where [] would read out of bounds. The match points into
    // this string, so it has to outlive m.
    const std::string& first = w.headers.at(2).second;
    EXPECT_TRUE(std::regex_search(first, m, std::regex("nonce=\"([^\"]*)\"")));
    return m[1];
  }

  // A Digest field as curl writes one, with the response worked out by the helper above.
  static std::string digestField(const std::string& nonce, const EVP_MD* md,
                                 const std::string& algorithm, std::string user = kUser,
                                 std::string password = kPassword, std::string uri = kTarget,
                                 std::string method = "GET") {
    // The count and cnonce are fixed, so two fields built on one nonce look like the same client
    // repeating itself. The realm is fixed too and has to match the one in the field text below.
    DigestInput d{md, user, "vcamd", password, method, uri, nonce, "00000001", "0a4f113b", "auth"};
    std::string field = "Digest username=\"" + user + "\", realm=\"vcamd\", nonce=\"" + nonce +
                        "\", uri=\"" + uri + "\", cnonce=\"0a4f113b\", nc=00000001, qop=auth, " +
                        "response=\"" + digestResponse(d) + "\"";
    // An empty algorithm leaves the parameter out, which lets a test check the default. The name
    // is not tied to md, so a test can also announce one algorithm and hash with another.
    if (!algorithm.empty()) field += ", algorithm=" + algorithm;
    return field;
  }

  // Whether the field is accepted on its first use: checked against counts of its own.
  bool accepts(const std::string& authorization, const std::string& method = "GET") {
    // Without separate counts, the second field with nc=00000001 and the same cnonce would be
    // refused as a replay, whatever the test meant to check. A nonce issued by auth is still
    // recognised here, since the realm, clock and process key are the same.
    NonceCounts unused;
    Authenticator first{"vcamd", {kUser, kPassword}, unused, [this] { return now; }};
    Response w;
    return first.check(request(authorization, method), w);
  }
};

TEST_F(AuthTest, ChallengeOffersDigestSha256ThenMd5ThenBasic) {
  Response w;
  // Stands for a header left from an earlier answer of 12 bytes. The count of five below shows
  // that the challenge drops it; kept, it would give the wrong length for the new body.
  w.set("Content-Length", "12");
  ASSERT_FALSE(auth.check(request(""), w));
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "Unauthorized\n");
  ASSERT_EQ(w.headers.size(), 5u);
  EXPECT_EQ(w.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "text/plain; charset=utf-8"}));
  EXPECT_EQ(w.headers[1],
            (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  // Skips the 7 characters of nonce=" and takes the 48 hex digits after them. The later
  // comparisons reuse this value, so both Digest challenges must carry the same nonce.
  const std::string nonce =
      w.headers[2].second.substr(w.headers[2].second.find("nonce=\"") + 7, 48);
  EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{48}"))) << nonce;
  EXPECT_EQ(w.headers[2], (std::pair<std::string, std::string>{
                              "WWW-Authenticate",
                              "Digest realm=\"vcamd\", qop=\"auth\", algorithm=SHA-256, nonce=\"" +
                                  nonce + "\""}));
  EXPECT_EQ(w.headers[3],
            (std::pair<std::string, std::string>{
                "WWW-Authenticate",
                "Digest realm=\"vcamd\", qop=\"auth\", algorithm=MD5, nonce=\"" + nonce + "\""}));
  EXPECT_EQ(w.headers[4], (std::pair<std::string, std::string>{
                              "WWW-Authenticate", "Basic realm=\"vcamd\", charset=\"UTF-8\""}));
}

TEST_F(AuthTest, RealmIsQuotedInTheChallengeAndMatchedUnquoted) {
  Authenticator odd{"cam \"7\" \\ lab", {kUser, kPassword}, counts};
  Response w;
  ASSERT_FALSE(odd.check(request(""), w));
  EXPECT_EQ(w.headers[4].second, "Basic realm=\"cam \\\"7\\\" \\\\ lab\", charset=\"UTF-8\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.headers[2].second, m, std::regex("nonce=\"([^\"]*)\"")));
  // The hash takes the realm without its escapes, while the field below sends it escaped. The
  // answer matches only if the authenticator removes the escapes before comparing.
  DigestInput d{EVP_sha256(), kUser, "cam \"7\" \\ lab", kPassword, "GET",
                kTarget,      m[1],  "00000001",         "c",       "auth"};
  std::string field = "Digest username=\"admin\", realm=\"cam \\\"7\\\" \\\\ lab\", nonce=\"" +
                      std::string(m[1]) + "\", uri=\"" + kTarget +
                      "\", cnonce=\"c\", nc=00000001, qop=auth, algorithm=SHA-256, response=\"" +
                      digestResponse(d) + "\"";
  Response ok;
  EXPECT_TRUE(odd.check(request(field), ok));
}

TEST_F(AuthTest, Basic) {
  struct Case {
    std::string field;
    bool accepted;
  };
  // The literal YWRtaW46cGE6c3Mgd8O2cmQ= is the right user and password encoded. The rows that
  // spell it out therefore differ from a good field in one respect only: missing padding, a
  // trailing line break, or no space after the scheme.
  const Case cases[] = {
      {"Basic " + encodeBase64(std::string(kUser) + ":" + kPassword), true},
      {"basic " + encodeBase64(std::string(kUser) + ":" + kPassword), true},  // scheme: any case
      {"Basic   " + encodeBase64(std::string(kUser) + ":" + kPassword) + " ", true},
      {"Basic " + encodeBase64("admin:wrong"), false},
      {"Basic " + encodeBase64("admin:pa"), false},  // the password runs past the first ':'
      {"Basic " + encodeBase64("root:" + std::string(kPassword)), false},
      {"Basic " + encodeBase64("Admin:" + std::string(kPassword)), false},
      {"Basic " + encodeBase64("admin"), false},  // no ':' at all
      {"Basic " + encodeBase64(":"), false},
      {"Basic " + encodeBase64(std::string(kUser) + ":" + kPassword + "x"), false},
      {"Basic YWRtaW46cGE6c3Mgd8O2cmQ", false},  // padding left off
      {"Basic YWRtaW46cGE6c3Mgd8O2cmQ=\r\n", false},
      {"Basic YWRtaW4-cGE", false},  // the URL-safe alphabet
      {"Basic", false},
      {"Basic ", false},
      {"BasicYWRtaW46cGE6c3Mgd8O2cmQ=", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.field), c.accepted) << c.field;
}

TEST_F(AuthTest, Digest) {
  const std::string n = nonce();
  // Both altered nonces keep their length and stay valid hex, and digestField works out a correct
  // response over the altered text. Only the check of the nonce itself can refuse them.
  std::string tampered = n;
  tampered[20] = tampered[20] == '0' ? '1' : '0';  // in the MAC
  std::string restamped = n;
  restamped[14] = restamped[14] == '0' ? '1' : '0';  // in the time stamp
  const std::string good = digestField(n, EVP_sha256(), "SHA-256");
  // Changes the first occurrence only. If from is not in the field, find gives npos and replace
  // throws, so a row that no longer fits the field's text fails loudly instead of testing an
  // unchanged field.
  auto replace = [&](std::string field, const std::string& from, const std::string& to) {
    return field.replace(field.find(from), from.size(), to);
  };
  auto upperResponse = [](std::string field) {
    // The 10 characters of response=" are skipped, and the loop ends at the closing quote, so
    // nothing but the hash changes case.
    for (auto i = field.find("response=\"") + 10; field[i] != '"'; ++i)
      field[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[i])));
    return field;
  };
  // method is the one the request is sent with. The field is hashed for GET either way, so a row
  // that sets POST tests a mismatch.
  struct Case {
    std::string name, field;
    bool accepted;
    std::string method = "GET";
  };
  // The accepted rows come first and fix what may vary: algorithm, letter case and a missing
  // algorithm. The refused rows mostly change one thing. For the uri row the response is correct
  // for the uri it names, so the refusal has to come from comparing that uri with the request
  // target.
  const Case cases[] = {
      {"SHA-256", good, true},
      {"MD5", digestField(n, EVP_md5(), "MD5"), true},
      {"no algorithm means MD5", digestField(n, EVP_md5(), ""), true},
      {"algorithm in lower case", digestField(n, EVP_sha256(), "sha-256"), true},
      {"scheme in lower case", replace(good, "Digest", "digest"), true},
      {"upper-case response hex", upperResponse(good), true},
      {"MD5 response named SHA-256", digestField(n, EVP_md5(), "SHA-256"), false},
      {"MD5-sess is not offered", digestField(n, EVP_md5(), "MD5-sess"), false},
      {"SHA-512-256 is not offered", digestField(n, EVP_sha256(), "SHA-512-256"), false},
      {"wrong password", digestField(n, EVP_sha256(), "SHA-256", kUser, "wrong"), false},
      {"unknown user", digestField(n, EVP_sha256(), "SHA-256", "root"), false},
      {"uri of another resource",
       digestField(n, EVP_sha256(), "SHA-256", kUser, kPassword, "/onvif/snapshot?profile=p1"),
       false},
      {"digest for another method", digestField(n, EVP_sha256(), "SHA-256"), false, "POST"},
      {"tampered nonce", digestField(tampered, EVP_sha256(), "SHA-256"), false},
      {"re-stamped nonce", digestField(restamped, EVP_sha256(), "SHA-256"), false},
      {"short nonce", digestField(n.substr(0, 47), EVP_sha256(), "SHA-256"), false},
      {"another realm", replace(good, "realm=\"vcamd\"", "realm=\"other\""), false},
      {"qop auth-int", replace(good, "qop=auth", "qop=auth-int"), false},
      {"no qop", replace(good, "qop=auth, ", ""), false},
      {"no cnonce", replace(good, "cnonce=\"0a4f113b\", ", ""), false},
      {"nc not eight hex digits", replace(good, "nc=00000001", "nc=1"), false},
      {"hashed user name", good + ", userhash=true", false},
      {"a parameter twice", good + ", uri=\"" + kTarget + "\"", false},
      {"unclosed quote", replace(good, "\"0a4f113b\"", "\"0a4f113b"), false},
      {"value missing", replace(good, "nc=00000001", "nc="), false},
      {"no '=' after a name", replace(good, "nc=00000001", "nc 00000001"), false},
      {"control character in a quoted value", replace(good, "0a4f113b", "0a4f\x01"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts(c.field, c.method), c.accepted) << c.name << ": " << c.field;
}

TEST_F(AuthTest, ExpiredNonceGetsAFreshChallengeMarkedStaleOnlyWithTheRightPassword) {
  // Both fields are built on the same nonce before the clock moves, so later on they differ only
  // in the password.
  const std::string n = nonce();
  const std::string good = digestField(n, EVP_sha256(), "SHA-256");
  const std::string wrong = digestField(n, EVP_sha256(), "SHA-256", kUser, "wrong");

  // The limit is inclusive: an age of exactly kNonceLifetime passes, and one second more does not.
  now += Authenticator::kNonceLifetime;
  EXPECT_TRUE(accepts(good)) << "still good at the end of its life";

  now += seconds(1);
  Response stale;
  ASSERT_FALSE(auth.check(request(good), stale));
  ASSERT_EQ(stale.headers.size(), 5u);
  // Taken at the same clock reading as the stale answer, so it equals the nonce in that answer and
  // can be used to compare the headers in full.
  const std::string fresh = nonce();
  EXPECT_NE(fresh, n);
  EXPECT_EQ(stale.headers[2].second,
            "Digest realm=\"vcamd\", qop=\"auth\", algorithm=SHA-256, "
            "nonce=\"" +
                fresh + "\", stale=true");
  EXPECT_EQ(stale.headers[3].second,
            "Digest realm=\"vcamd\", qop=\"auth\", algorithm=MD5, "
            "nonce=\"" +
                fresh + "\", stale=true");
  EXPECT_EQ(stale.headers[4].second, "Basic realm=\"vcamd\", charset=\"UTF-8\"");
  EXPECT_TRUE(accepts(digestField(fresh, EVP_sha256(), "SHA-256")));

  // stale=true tells a client that its credentials were right and only the nonce is too old, so it
  // may retry without asking the user. With a wrong password the mark has to be absent, or the
  // client would repeat a bad password and a guesser would learn something.
  Response refused;
  ASSERT_FALSE(auth.check(request(wrong), refused));
  EXPECT_EQ(refused.headers[2].second.find("stale"), std::string::npos);
}

// A Digest answer counts once: the same nc again, or a lower one, from the same client (cnonce)
// on the same nonce is a replay, and gets a fresh nonce marked stale.
TEST_F(AuthTest, ReplayedDigestGetsAFreshStaleChallenge) {
  const std::string n = nonce();
  // Unlike digestField, this lets the count and cnonce vary, since these two decide what is a
  // replay.
  auto field = [&](const std::string& nonceUsed, const std::string& nc, const std::string& cnonce) {
    DigestInput d{EVP_sha256(), kUser,     "vcamd", kPassword, "GET",
                  kTarget,      nonceUsed, nc,      cnonce,    "auth"};
    return "Digest username=\"" + std::string(kUser) + "\", realm=\"vcamd\", nonce=\"" + nonceUsed +
           "\", uri=\"" + kTarget + "\", cnonce=\"" + cnonce + "\", nc=" + nc +
           ", qop=auth, algorithm=SHA-256, response=\"" + digestResponse(d) + "\"";
  };
  // Stale: refused with stale=true; otherwise refused plainly.
  enum Answer { Accepted, Stale };
  // The steps build on each other and run in this order against the fixture's own counts. Client a
  // goes 1, 1, 2, 1, ff: the repeat and the step back are refused, while the jump from 2 to ff is
  // fine because counts need only rise. Client b starts again at 1, as counts are kept per cnonce.
  const struct {
    std::string name, nc, cnonce;
    Answer answer;
  } steps[] = {
      {"first use", "00000001", "a", Accepted},
      {"the same again", "00000001", "a", Stale},
      {"the next count", "00000002", "a", Accepted},
      {"an earlier count", "00000001", "a", Stale},
      {"a count skipped ahead", "000000ff", "a", Accepted},
      {"another client on the same nonce", "00000001", "b", Accepted},
      {"that client's answer again", "00000001", "b", Stale},
  };
  for (const auto& step : steps) {
    Response w;
    const bool accepted = auth.check(request(field(n, step.nc, step.cnonce)), w);
    EXPECT_EQ(accepted, step.answer == Accepted) << step.name;
    if (step.answer == Stale) {
      ASSERT_EQ(w.headers.size(), 5u) << step.name;
      EXPECT_NE(w.headers[2].second.find("stale=true"), std::string::npos) << step.name;
    }
  }

  // The window is bounded: once counts are let go for room, no answer on a nonce as old as theirs
  // is taken (a replay of one let go among them), while a newer nonce is.
  now += seconds(1);
  const std::string later = nonce();
  // As many clients on a newer nonce: the two counts on the first nonce go to make room.
  for (std::size_t i = 0; i < NonceCounts::kMaxEntries; ++i) {
    Response w;
    ASSERT_TRUE(auth.check(request(field(later, "00000001", "c" + std::to_string(i))), w)) << i;
  }
  Response w;
  // 00000100 is hex, one above the ff last accepted from a, so it would pass if that count were
  // still held. Client d was never seen, yet is refused as well, because its answer can no longer
  // be told from a forgotten one.
  EXPECT_FALSE(auth.check(request(field(n, "00000100", "a")), w)) << "its count was let go";
  EXPECT_FALSE(auth.check(request(field(n, "00000001", "d")), w)) << "a nonce as old";
  // Moves past the nonce the many clients used. On the new nonce client a may start from 1 again.
  now += seconds(1);
  EXPECT_TRUE(auth.check(request(field(nonce(), "00000001", "a")), w)) << "a newer nonce";
}

TEST_F(AuthTest, NonceFromTheFutureOrAnotherRealmIsRefused) {
  const std::string n = nonce();
  // Puts the clock one second before the nonce's time stamp. The refusal is a plain one, without
  // the stale mark, although the password is right.
  now -= seconds(1);
  Response early;
  EXPECT_FALSE(auth.check(request(digestField(n, EVP_sha256(), "SHA-256")), early));
  EXPECT_EQ(early.headers.at(2).second.find("stale"), std::string::npos);
  now += seconds(1);

  // Same process key, same moment, another realm: the MAC binds the realm.
  Authenticator other{"elsewhere", {kUser, kPassword}, counts, [this] { return now; }};
  Response w;
  ASSERT_FALSE(other.check(request(""), w));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.headers[2].second, m, std::regex("nonce=\"([^\"]*)\"")));
  EXPECT_NE(m[1], n);
  // The response is worked out for realm vcamd with the right password, so the foreign nonce is
  // the only thing left to refuse.
  EXPECT_FALSE(accepts(digestField(m[1], EVP_sha256(), "SHA-256")));
}

TEST_F(AuthTest, OtherSchemesMalformedAndOverLongFieldsGetTheChallenge) {
  const std::string basic = "Basic " + encodeBase64(std::string(kUser) + ":" + kPassword);
  // Trailing spaces alone do not spoil a Basic field, so the size limit is the only reason for
  // this one to be refused. The last check of the test confirms that the same field without the
  // padding gets in.
  const std::string overLong = basic + std::string(Authenticator::kMaxFieldSize, ' ');
  // The row with zero bytes gives its length, 8, explicitly; otherwise the string would end at the
  // first zero and the bytes under test would be lost.
  const std::string fields[] = {
      "Bearer eyJhbGciOiJIUzI1NiJ9.e30.x",
      "Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXegDTALBgkqhkiG9xIBAgKiggFkBIIBYGCCAVwGCSqGSIb3EgEC",
      "NTLM TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=",
      "Digest",
      "Digest ",
      "Digest ,,,",
      "Digest username=",
      "Digest =x",
      "Digest username=\"admin\" realm=\"vcamd\"",
      "Digest username=\"admin\\",
      "Digest username=\"admin\", " + std::string(5000, 'a'),
      overLong,
      "  ",
      ",",
      std::string("Basic \0\0", 8),
      "\xff\xfe",
  };
  for (const auto& f : fields) {
    Response w;
    EXPECT_FALSE(auth.check(request(f), w)) << f.substr(0, 80);
    EXPECT_EQ(w.status, 401) << f.substr(0, 80);
    EXPECT_EQ(w.headers.size(), 5u) << f.substr(0, 80);
  }
  EXPECT_TRUE(accepts(basic)) << "the same credentials within the size limit";
}

// Cut and scrambled forms of good fields: every one is answered, none crashes (the sanitizer
// builds run this too), and only an untouched field gets in.
TEST_F(AuthTest, ScrambledFieldsAreAnsweredNeverCrash) {
  const std::string seeds[] = {
      digestField(nonce(), EVP_sha256(), "SHA-256"),
      "Basic " + encodeBase64(std::string(kUser) + ":" + kPassword),
  };
  // A fixed seed makes each run produce the same sequence, so a failure can be repeated.
  std::mt19937 random(7);
  for (const auto& seed : seeds) {
    // Goes through accepts() so that the seed's count is not used up in auth before the loop
    // starts.
    ASSERT_TRUE(accepts(seed));
    for (int i = 0; i < 2000; ++i) {
      std::string f = seed;
      // Every third round cuts the field to between 1 and its full length. It never becomes empty,
      // which matters because the next line divides by its size.
      if (i % 3 == 0) f.resize(1 + random() % f.size());
      // Overwrites one, two or three bytes depending on i % 3. A random byte may equal the one it
      // replaces, so f can still be the same as seed, which is why acceptance is allowed below for
      // that case alone.
      for (int k = 1 + i % 3; k > 0; --k) f[random() % f.size()] = static_cast<char>(random());
      Response w;
      if (auth.check(request(f), w)) {
        EXPECT_EQ(f, seed);
      } else {
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(w.headers.size(), 5u);
      }
    }
  }
}

TEST_F(AuthTest, OnlyTheFirstAuthorizationFieldCounts) {
  // The valid Basic field comes second, behind a scheme that is not offered. Taking it would mean
  // that a later header can override the first.
  Request r = request("Bearer x");
  r.headers.emplace_back("Authorization",
                         "Basic " + encodeBase64(std::string(kUser) + ":" + kPassword));
  Response w;
  EXPECT_FALSE(auth.check(r, w));
}

TEST_F(AuthTest, RequestLogNoteNamesTheUserTriedAndNeverThePassword) {
  // user is the name expected in the log note, or nullopt where the field gives no name. The
  // refused name is logged as tried, whether or not such a user exists.
  struct Case {
    std::string field;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"Bearer x", std::nullopt},
      {"Basic " + encodeBase64("root:" + std::string(kPassword)), "root"},
      {"Basic " + encodeBase64("admin:guess"), "admin"},
      {digestField(nonce(), EVP_sha256(), "SHA-256", "root", kPassword), "root"},
  };
  for (const auto& c : cases) {
    ExchangeNote note;
    Response w;
    // The response only points at the note, so the note is declared first and outlives it.
    w.note = &note;
    ASSERT_FALSE(auth.check(request(c.field), w)) << c.field;
    ASSERT_EQ(note.fields.size(), 1u) << c.field;
    EXPECT_EQ(note.fields[0].name, "user");
    EXPECT_EQ(note.fields[0].value, c.user) << c.field;
    // Collects the body and header values to search them for a password. The note needs no such
    // search, since its single field is compared exactly above.
    std::string everything = w.body;
    for (const auto& h : w.headers) everything += h.second;
    EXPECT_EQ(everything.find(kPassword), std::string::npos);
    EXPECT_EQ(everything.find("guess"), std::string::npos);
  }
}

TEST(RequireHttpAuth, AsksOnlyWhenUsernameAndPasswordAreBothSet) {
  struct Case {
    std::string username, password;
    bool asks;
  };
  // Setting only one of the two leaves the server open, so a user name without a password asks for
  // nothing.
  const Case cases[] = {
      {"", "", false},
      {"admin", "", false},  // the default configuration
      {"", "secret", false},
      {"admin", "secret", true},
  };
  for (const auto& c : cases) {
    Config config;
    config.Username = c.username;
    config.Password = c.password;
    EXPECT_EQ(credentialsSet(config), c.asks);
    Core core(std::make_shared<const Config>(config));
    Request r;
    r.method = "GET";
    r.target = kTarget;
    Response w;
    // True means the request may go on. In that case the response must be untouched, with status
    // 200 and no headers, because the real handler fills it afterwards.
    EXPECT_EQ(requireHttpAuth(core, r, w), !c.asks) << c.username << "/" << c.password;
    EXPECT_EQ(w.status, c.asks ? 401 : 200);
    if (!c.asks) {
      EXPECT_TRUE(w.headers.empty());
      continue;
    }
    ASSERT_NE(w.find("WWW-Authenticate"), nullptr);
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(w.find("WWW-Authenticate")->rfind("Digest realm=\"vcamd\"", 0), 0u);
    r.headers.emplace_back("Authorization", "Basic " + encodeBase64("admin:secret"));
    Response ok;
    EXPECT_TRUE(requireHttpAuth(core, r, ok));
    EXPECT_EQ(ok.status, 200);
  }
}

// curl as the real client: it answers the first Digest challenge (SHA-256) and sends Basic.
TEST(HttpAuthWithCurl, DigestAndBasicFromARealClient) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  NonceCounts counts;
  // The password holds a ':' here too, since curl's -u option also takes the user name up to the
  // first one.
  Authenticator auth{"vcamd", {"user", "p@ss:w"}, counts};
  Router router;
  // The test thread blocks reading curl's output while the request is served, so the handler runs
  // on another thread and lastScheme needs the lock.
  std::mutex mutex;
  std::string lastScheme;  // of the last accepted request: the scheme and the algorithm
  router.handle("/private", [&](const Request& r, Response& w) {
    // On refusal check() has already filled in the 401, so returning is enough, and lastScheme
    // keeps its value from the last accepted request.
    if (!auth.check(r, w)) return;
    std::smatch m;
    std::lock_guard lock(mutex);
    lastScheme = r.header("Authorization")->substr(0, r.header("Authorization")->find(' '));
    // The quote is optional because clients may send the algorithm quoted or bare. A Basic field
    // has no such parameter and leaves only the scheme name.
    if (std::regex_search(*r.header("Authorization"), m, std::regex("algorithm=\"?([-A-Z0-9]+)")))
      lastScheme += " " + std::string(m[1]);
    w.set("Content-Type", "text/plain");
    w.body = "in\n";
  });
  // The handler holds references to auth, counts, mutex and lastScheme. The server is declared
  // after them and so is destroyed first, before those references go dead.
  testing::RunningServer server(std::move(router));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/private?a=1";
  auto run = [&](const std::string& options) {
    // Prints nothing but the final status code, as the body is thrown away. Error text is joined
    // to the output, so a curl failure shows up in the comparison, and a popen that fails gives an
    // empty string that matches no code.
    std::string command = "/usr/bin/curl -sS --noproxy '*' --max-time 10 " + options +
                          " -o /dev/null -w '%{http_code}' '" + url + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      std::array<char, 256> buf{};
      while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
      ::pclose(p);
    }
    return out;
  };
  // Takes two requests: curl first gets the challenge, then answers it. The printed code is that
  // of the last one, so a wrong password below still ends in 401.
  EXPECT_EQ(run("--digest -u 'user:p@ss:w'"), "200");
  auto scheme = [&] {
    std::lock_guard lock(mutex);
    return lastScheme;
  };
  EXPECT_EQ(scheme(), "Digest SHA-256");
  EXPECT_EQ(run("--digest -u 'user:wrong'"), "401");
  EXPECT_EQ(run("--basic -u 'user:p@ss:w'"), "200");
  EXPECT_EQ(scheme(), "Basic");
  EXPECT_EQ(run("--basic -u 'user:wrong'"), "401");
  // Here curl picks a scheme from those offered, so only the status is checked.
  EXPECT_EQ(run("--anyauth -u 'user:p@ss:w'"), "200");
  EXPECT_EQ(run(""), "401");
}

}  // namespace
}  // namespace vcam::http
