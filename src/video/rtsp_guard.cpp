/*
 * Checks a client's RTSP bytes as they arrive, without changing them, and decides whether the
 * connection may go on. feed() drives a state machine that sorts the stream into request heads,
 * bodies, interleaved frames and a base64 tunnel. Head lines gather in line_ and pass through
 * endLine(), and the empty line leads to endHead(), which picks the state that follows. All
 * progress lives in members, so input may be split at any byte. A tunnel's decoded bytes go to a
 * second guard, whose refusal becomes this one's.
 */
#include "video/rtsp_guard.h"

#include <algorithm>

#include "common/base64.h"
#include "common/text.h"

namespace vcam::video {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most nine digits, so that any value read fits and one above the bound is still refused.
std::optional<std::uint64_t> contentLength(std::string_view text) {
  // Leading zeros count toward the nine, so 0000000010 is refused although its value is small.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

RtspGuard::RtspGuard() = default;
RtspGuard::~RtspGuard() = default;
RtspGuard::RtspGuard(RtspGuard&&) noexcept = default;
RtspGuard& RtspGuard::operator=(RtspGuard&&) noexcept = default;

bool RtspGuard::midMessage() const {
  switch (state_) {
    case State::Between:
      return false;
    case State::Tunnel:
      return inner_ && inner_->midMessage();
    default:
      return true;
  }
}

// Returns false so that callers can return it directly. The reason is kept as a view, so it must
// be a literal or otherwise outlive the guard; the CSeq is empty if that field had not been read
// yet.
bool RtspGuard::refuse(int status, std::string_view reason) {
  refusal_ = Refusal{status, reason, cseq_};
  return false;
}

bool RtspGuard::feed(std::string_view bytes) {
  if (refusal_) return false;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    switch (state_) {
      case State::Between:
        ++i;
        if (c == '\r' || c == '\n') break;  // spare line ends between messages are let be
        if (c == '$') {
          state_ = State::FrameHeader;
          frameHeader_ = 3;
          remaining_ = 0;
          break;
        }
        // One guard reads many requests, so whatever describes a head is reset here; a length left
        // from the previous request would make the next one wait for a body.
        state_ = State::Head;
        line_.assign(1, c);
        headBytes_ = 1;
        fields_ = 0;
        requestLine_ = true;
        tunnelPost_ = sessionCookie_ = false;
        contentLength_.reset();
        cseq_.clear();
        break;
      case State::Head: {
        // The rest of the line at once, bounded by what the line and the head may still hold.
        const std::size_t end = bytes.find('\n', i);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        const std::size_t take = stop - i;
        // Checked before appending, so line_ stays bounded even if no LF ever comes. A line of
        // 4096 characters and its CR makes 4097 and passes.
        if (line_.size() + take > kMaxRtspLine + 1)  // + 1: the CR
          return requestLine_ ? refuse(414, "Request-URI Too Large") : refuse(400, "Bad Request");
        if (headBytes_ + take + 1 > kMaxRtspHead) return refuse(400, "Bad Request");
        line_.append(bytes.substr(i, take));
        headBytes_ += take;
        i = stop;
        // Without an LF the partial line waits in line_ for the next call.
        if (end == std::string_view::npos) break;
        ++i;
        ++headBytes_;
        if (!endLine()) return false;
        break;
      }
      case State::Body: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          state_ = State::Between;
          ++requests_;
        }
        break;
      }
      case State::FrameHeader:
        ++i;
        --frameHeader_;
        // The count falls to 2 on the channel byte, which is skipped, then the length comes high
        // byte first: 0x05 0xDC gives 1280 + 220 = 1500.
        if (frameHeader_ == 1) remaining_ = static_cast<unsigned char>(c) << 8;
        if (frameHeader_ == 0) {
          remaining_ |= static_cast<unsigned char>(c);
          // An empty frame ends here; waiting in FramePayload would keep midMessage() true until
          // another byte came.
          state_ = remaining_ == 0 ? State::Between : State::FramePayload;
        }
        break;
      case State::FramePayload: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::Between;
        break;
      }
      case State::Tunnel:
        return feedTunnel(bytes.substr(i));
    }
  }
  return true;
}

bool RtspGuard::endLine() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // A head starts with a byte that is neither CR nor LF, so its first line is never empty and
  // endHead() always follows a request line.
  if (line_.empty()) return endHead();
  const std::string_view line(line_);
  if (requestLine_) {
    requestLine_ = false;
    tunnelPost_ = line.substr(0, 5) == "POST ";
  } else {
    if (++fields_ > kMaxRtspFields) return refuse(400, "Bad Request");
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (equalFoldAscii(name, "content-length")) {
        const auto length = contentLength(value);
        if (!length)
          return refuse(value.size() > 9 ? 413 : 400,
                        value.size() > 9 ? "Request Entity Too Large" : "Bad Request");
        // Repeated equal lengths pass; differing ones would leave the end of the body ambiguous.
        if (contentLength_ && *contentLength_ != *length) return refuse(400, "Bad Request");
        contentLength_ = length;
      } else if (equalFoldAscii(name, "cseq")) {
        cseq_.assign(value.substr(0, 32));
      } else if (equalFoldAscii(name, "x-sessioncookie")) {
        sessionCookie_ = true;
      }
    }
  }
  line_.clear();
  return true;
}

bool RtspGuard::endHead() {
  line_.clear();
  line_.shrink_to_fit();
  if (tunnelPost_ && sessionCookie_ && !tunnelled_) {
    // The tunnel's requests follow as base64, for as long as the connection lasts; its declared
    // length is a formality that players fill with any large number.
    ++requests_;
    state_ = State::Tunnel;
    inner_ = std::make_unique<RtspGuard>();
    inner_->tunnelled_ = true;  // a tunnel is not opened inside one
    return true;
  }
  const std::uint64_t length = contentLength_.value_or(0);
  // Judged on the declared length, before any of the body is read.
  if (length > kMaxRtspBody) return refuse(413, "Request Entity Too Large");
  remaining_ = length;
  if (length == 0) {
    state_ = State::Between;
    ++requests_;
  } else {
    state_ = State::Body;
  }
  return true;
}

bool RtspGuard::feedTunnel(std::string_view bytes) {
  char decoded[3 * 256];
  std::size_t size = 0;
  auto flush = [&] {
    const bool ok = inner_->feed(std::string_view(decoded, size));
    size = 0;
    // The answer needs the CSeq of the request inside the tunnel, not that of the POST around it.
    if (!ok)
      refusal_ =
          Refusal{inner_->refusal()->status, inner_->refusal()->reason, inner_->refusal()->cseq};
    return ok;
  };
  for (char c : bytes) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    int value = 0;
    if (c == '=') {
      // Padding ends one message's base64; the next message starts a fresh quad.
      if (quadLength_ < 2) return refuse(400, "Bad Request");
      ++padding_;
      value = 0;
    } else {
      value = base64_detail::sextet(c);
      if (value < 0 || padding_ > 0) return refuse(400, "Bad Request");
    }
    quad_ = (quad_ << 6) | static_cast<std::uint32_t>(value);
    if (++quadLength_ < 4) continue;
    const int out = 3 - padding_;
    // T1BU gives the three bytes OPT; T1A= has one padding, so only the top two, OP, are taken.
    for (int k = 0; k < out; ++k)
      decoded[size++] = static_cast<char>((quad_ >> (16 - 8 * k)) & 0xff);
    quad_ = 0;
    quadLength_ = 0;
    padding_ = 0;
    // A quad adds up to three bytes: at 765 of 768 another still fits, at 766 it would not.
    if (size > sizeof decoded - 3 && !flush()) return false;
  }
  // Complete quads are checked before feed() answers for these bytes; one to three leftover
  // characters stay in quad_ for the next call.
  return size == 0 || flush();
}

}  // namespace vcam::video
