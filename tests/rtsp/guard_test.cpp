// What the RTSP front lets a connection send: requests with bounded heads and bodies, and
// interleaved frames, also inside an RTSP-over-HTTP tunnel; everything else is refused with the
// status the client is then told.

#include "video/rtsp_guard.h"

#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vcam::video {
namespace {

std::string base64(std::string_view in) { return encodeBase64(in); }

const std::string kOptions = "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n";

TEST(RtspGuard, PassesRequestsAndFramesAndRefusesWhatPassesABound) {
  // The tunnel's own length of 32767 is accepted, yet the same head sent inside the tunnel is
  // refused with 413, because there it is judged as an ordinary request with a body.
  const std::string tunnelHead =
      "POST /s0 HTTP/1.0\r\nx-sessioncookie: abc\r\nContent-Length: 32767\r\n\r\n";
  const std::string bigBody =
      "SET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 400000000\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int refused;  // the status, or 0 when it passes
    // Compared only for cases that pass. The tunnel with two requests inside expects 1, so those
    // two do not add to the count.
    std::uint64_t requests;
  };
  // The interleaved frame is a '$', channel 0, the length 4 in two bytes and then "abcd". Its
  // string is built with an explicit size of 8, since the zero bytes would otherwise end it early.
  const std::vector<Case> cases = {
      {"a request", kOptions, 0, 1},
      {"a body within the bound",
       "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nhello" + kOptions, 0, 2},
      {"interleaved frames between requests", std::string("$\0\0\4abcd", 8) + kOptions, 0, 1},
      {"spare line ends between requests", "\r\n" + kOptions + "\r\n" + kOptions, 0, 2},
      {"a body over the bound", bigBody, 413, 0},
      {"a length of ten digits", "GET_PARAMETER * RTSP/1.0\r\nContent-Length: 1234567890\r\n\r\n",
       413, 0},
      {"a length that is no number", "GET_PARAMETER * RTSP/1.0\r\nContent-Length: 1x\r\n\r\n", 400,
       0},
      {"two lengths", "GET_PARAMETER * RTSP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400, 0},
      {"a long request line", "OPTIONS rtsp://h/" + std::string(5000, 'a') + " RTSP/1.0\r\n", 414,
       0},
      {"a long field", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: " + std::string(5000, 'a'), 400,
       0},
      {"too many fields",
       [] {
         // Neither this head nor the next one reaches its closing blank line, so the guard has to
         // refuse while the head is still arriving.
         std::string s = "OPTIONS * RTSP/1.0\r\n";
         for (int i = 0; i < 65; ++i) s += "X-" + std::to_string(i) + ": 1\r\n";
         return s;
       }(),
       400, 0},
      {"a long head",
       [] {
         // Fewer fields than in the case above and each one short, but together more than 18,000
         // bytes, so it is the size of the whole head that counts.
         std::string s = "OPTIONS * RTSP/1.0\r\n";
         for (int i = 0; i < 60; ++i)
           s += "X-" + std::to_string(i) + ": " + std::string(300, 'v') + "\r\n";
         return s;
       }(),
       400, 0},
      {"a tunnel's requests", tunnelHead + base64(kOptions) + "\r\n" + base64(kOptions), 0, 1},
      {"a tunnel's body over the bound", tunnelHead + base64(bigBody), 413, 1},
      {"a tunnel's stray bytes", tunnelHead + "%%%%", 400, 1},
      {"a tunnel within a tunnel is an ordinary POST", tunnelHead + base64(tunnelHead), 413, 1},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: where the reads fall changes nothing.
    for (bool bytewise : {false, true}) {
      // A new guard for each pass, because a refusal is final and would carry over.
      RtspGuard guard;
      bool passed = true;
      if (bytewise) {
        // feed stands on the left of && so that it still runs after a refusal, while passed stays
        // false once a single byte was refused.
        for (char ch : c.bytes) passed = guard.feed(std::string_view(&ch, 1)) && passed;
      } else {
        passed = guard.feed(c.bytes);
      }
      EXPECT_EQ(passed, c.refused == 0) << c.name << (bytewise ? " bytewise" : "");
      EXPECT_EQ(guard.refusal() ? guard.refusal()->status : 0, c.refused) << c.name;
      if (!c.refused) {
        EXPECT_EQ(guard.requests(), c.requests) << c.name;
      }
    }
  }
}

TEST(RtspGuard, TheDeadlineAppliesWithinARequestOnly) {
  RtspGuard guard;
  EXPECT_FALSE(guard.midMessage());
  // The split falls inside a field name, so the guard has to keep the unfinished line until the
  // next feed.
  EXPECT_TRUE(guard.feed("OPTIONS * RTSP/1.0\r\nCSe"));
  EXPECT_TRUE(guard.midMessage());
  EXPECT_TRUE(guard.feed("q: 1\r\n\r\n"));
  EXPECT_FALSE(guard.midMessage());
  // Three of the four bytes that open a frame: '$', the channel and half of the length. The
  // explicit size keeps the trailing zero byte in the string.
  EXPECT_TRUE(guard.feed(std::string("$\1\0", 3)));
  EXPECT_TRUE(guard.midMessage()) << "within an interleaved frame";
  // The refusal keeps the request's CSeq, so that the client can tell which one it was.
  RtspGuard refused;
  EXPECT_FALSE(
      refused.feed("SET_PARAMETER * RTSP/1.0\r\nCSeq: 42\r\nContent-Length: 9999\r\n\r\n"));
  EXPECT_EQ(refused.refusal()->cseq, "42");
  // This request passes on a new guard, so only the earlier refusal can be what turns it down.
  EXPECT_FALSE(refused.feed(kOptions)) << "refused for good";
}

}  // namespace
}  // namespace vcam::video
