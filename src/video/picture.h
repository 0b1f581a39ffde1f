#pragma once
// The pictures themselves, on GStreamer (video.cpp serves them): a stream's still base (test
// bars with its name), the frames of its loops drawn over that base, the loops' encoding and the
// JPEG snapshot. Internal to src/video.

#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "video/video.h"

namespace vcam::video {

// One raw I420 frame, laid out as `info` says.
struct Picture {
  GstVideoInfo info{};
  std::vector<guint8> bytes;
};

// The bars at the stream's size with its name in the top left corner.
Result<Picture> renderBase(const StreamSettings& stream);

// `base` with the loops' moving parts at `phase` (0..1, one turn per loop): a small marker
// swinging along the bottom always, and with `moving` a large block circling the middle, big
// enough for any motion detector.
std::vector<guint8> drawFrame(const Picture& base, double phase, bool moving);

// A JPEG of `frame` (laid out as `base`); an error when `stopping` is set while waiting for it.
Result<std::string> encodeJpeg(const Picture& base, const std::vector<guint8>& frame, int quality,
                               const std::atomic<bool>& stopping);

// How x264 is asked for an H.264 profile: the caps after the encoder and what its options add.
struct H264Encoding {
  std::string_view profile;  // as the encoder configuration names it, "Main"
  const char* caps;          // the caps' profile, "main"
  const char* options;       // appended to the encoder's option string
};
// The encoding of `profile`, or null for a profile the loops cannot make.
const H264Encoding* h264Encoding(std::string_view profile);

// One GOP of H.264, encoded once on a worker thread; frames appear as they are encoded, so a
// first viewer starts before the loop is whole.
class Loop {
 public:
  Loop(const StreamSettings& stream, const Picture& base, bool moving);
  ~Loop();  // waits for the worker
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  enum class Next { Frame, End, Failed };
  // Frame `index` (a new reference in *frame), End when the loop is whole and shorter, Failed when
  // encoding failed or `stopping` was set while waiting.
  Next frame(std::size_t index, GstBuffer** frame, const std::atomic<bool>& stopping);
  // Wakes waiters so that they look at `stopping` again.
  void wake();

 private:
  void encode(const StreamSettings& stream, const Picture& base, bool moving);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GstBuffer*> frames_;
  bool done_ = false;
  bool failed_ = false;
  std::thread worker_;
};

// The message of a GError, which is freed.
std::string takeMessage(GError* error);

}  // namespace vcam::video
