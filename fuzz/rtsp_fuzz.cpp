// Any bytes a client sends the RTSP front, read by its guard whole and in pieces split where the
// input's first byte says: both readings agree on what passes and why it was refused, a refusal is
// one of the answers the front writes, and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "video/rtsp_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  vcam::video::RtspGuard whole;
  const bool passed = whole.feed(bytes);

  vcam::video::RtspGuard pieces;
  bool piecesPassed = true;
  for (std::size_t at = 0; at < bytes.size(); at += step)
    piecesPassed = pieces.feed(bytes.substr(at, step)) && piecesPassed;

  if (passed != piecesPassed || whole.requests() != pieces.requests()) std::abort();
  if (passed != !whole.refusal().has_value()) std::abort();
  if (whole.refusal()) {
    const int status = whole.refusal()->status;
    if (status != 400 && status != 413 && status != 414) std::abort();
    if (status != pieces.refusal()->status) std::abort();
    if (whole.feed("OPTIONS * RTSP/1.0\r\n\r\n")) std::abort();  // refused for good
  }
  return 0;
}
