#include "video/picture.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace vcam::video {
namespace {

constexpr GstClockTime kPullTimeout = 10 * GST_SECOND;
constexpr GstClockTime kPullSlice = GST_SECOND / 10;

// A parsed pipeline, set to NULL and released when it goes.
class Pipeline {
 public:
  static Result<Pipeline> parse(const std::string& description) {
    GError* error = nullptr;
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    if (error) {
      if (element) gst_object_unref(element);
      return Error("video: " + takeMessage(error));
    }
    return Pipeline(element);
  }
  Pipeline(Pipeline&& other) noexcept : element_(std::exchange(other.element_, nullptr)) {}
  Pipeline& operator=(Pipeline&&) = delete;
  ~Pipeline() {
    if (!element_) return;
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_object_unref(element_);
  }

  // The named element, still owned by the pipeline.
  GstElement* get(const char* name) const {
    GstElement* e = gst_bin_get_by_name(GST_BIN(element_), name);
    if (e) gst_object_unref(e);  // the bin keeps its own reference while it lives
    return e;
  }
  bool play() const {
    return gst_element_set_state(element_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }
  // The first error posted on the bus, or `fallback`.
  std::string failure(std::string fallback) const {
    GstBus* bus = gst_element_get_bus(element_);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (!m) return fallback;
    GError* error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    gst_message_unref(m);
    return takeMessage(error);
  }
  // Waits for the end of the stream; false on an error or after `timeout`.
  bool finish(GstClockTime timeout) const {
    GstBus* bus = gst_element_get_bus(element_);
    GstMessage* m = gst_bus_timed_pop_filtered(
        bus, timeout, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (!m) return false;
    const bool eos = GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    gst_message_unref(m);
    return eos;
  }

 private:
  explicit Pipeline(GstElement* element) : element_(element) {}
  GstElement* element_;
};

std::string rawCaps(const StreamSettings& s) {
  return "video/x-raw,format=I420,width=" + std::to_string(s.Width) +
         ",height=" + std::to_string(s.Height) +
         ",framerate=" + std::to_string(std::max(1, s.Framerate)) + "/1";
}

GstBuffer* bufferOf(const std::vector<guint8>& bytes) {
  GstBuffer* b = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
  gst_buffer_fill(b, 0, bytes.data(), bytes.size());
  return b;
}

void fill(std::vector<guint8>& frame, const GstVideoInfo& info, int x, int y, int w, int h,
          guint8 luma, guint8 cb, guint8 cr) {
  const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
  x = std::clamp(x, 0, width);
  y = std::clamp(y, 0, height);
  w = std::clamp(w, 0, width - x);
  h = std::clamp(h, 0, height - y);
  const guint8 values[3] = {luma, cb, cr};
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;  // I420: chroma at half size both ways
    const std::size_t offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, plane);
    const int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, plane);
    const int x0 = x >> shift, x1 = (x + w) >> shift;
    for (int row = y >> shift; row < (y + h) >> shift; ++row)
      std::fill_n(frame.data() + offset + static_cast<std::size_t>(row) * stride + x0, x1 - x0,
                  values[plane]);
  }
}

}  // namespace

const H264Encoding* h264Encoding(std::string_view profile) {
  // The caps alone only restrict x264 to the profile's tools, and the ultrafast preset uses none
  // of Main's: x264 names in the SPS the smallest profile its tools fit. So CABAC is asked for to
  // make the stream Main, and CABAC with the 8x8 transform to make it High; at this preset they
  // cost no measurable time.
  static constexpr H264Encoding kEncodings[] = {
      {"Baseline", "constrained-baseline", ""},
      {"Main", "main", ":cabac=1"},
      {"High", "high", ":cabac=1:8x8dct=1"},
  };
  for (const H264Encoding& e : kEncodings)
    if (e.profile == profile) return &e;
  return nullptr;
}

std::string takeMessage(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

Result<Picture> renderBase(const StreamSettings& s) {
  auto pipeline = Pipeline::parse(
      "videotestsrc num-buffers=1 pattern=smpte ! " + rawCaps(s) +
      " ! textoverlay name=text halignment=left valignment=top shaded-background=true"
      " ! appsink name=sink");
  if (!pipeline) return pipeline.error();
  // textoverlay scales the font with the picture width, so one size suits every profile.
  const std::string font = "Sans Bold 14";
  g_object_set(pipeline->get("text"), "text", s.Name.c_str(), "font-desc", font.c_str(), nullptr);
  if (!pipeline->play()) return Error("video: " + pipeline->failure("cannot render the pattern"));
  GstSample* sample =
      gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline->get("sink")), kPullTimeout);
  if (!sample) return Error("video: " + pipeline->failure("no pattern frame"));

  Picture picture;
  GstVideoInfo layout;
  GstVideoFrame frame;
  bool mapped = gst_video_info_from_caps(&layout, gst_sample_get_caps(sample)) &&
                gst_video_frame_map(&frame, &layout, gst_sample_get_buffer(sample), GST_MAP_READ);
  if (mapped) {
    // Copied into the plain layout of the caps, whatever strides the buffer carried.
    picture.info = layout;
    picture.bytes.resize(GST_VIDEO_INFO_SIZE(&layout));
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
      const auto* from = static_cast<const guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
      const int fromStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
      const int toStride = GST_VIDEO_INFO_PLANE_STRIDE(&layout, plane);
      const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
      guint8* to = picture.bytes.data() + GST_VIDEO_INFO_PLANE_OFFSET(&layout, plane);
      for (int row = 0; row < rows; ++row)
        std::copy_n(from + static_cast<std::size_t>(row) * fromStride,
                    std::min(fromStride, toStride), to + static_cast<std::size_t>(row) * toStride);
    }
    gst_video_frame_unmap(&frame);
  }
  gst_sample_unref(sample);
  if (!mapped) return Error("video: cannot read the pattern frame");
  return picture;
}

std::vector<guint8> drawFrame(const Picture& base, double phase, bool moving) {
  std::vector<guint8> frame = base.bytes;
  const int width = GST_VIDEO_INFO_WIDTH(&base.info), height = GST_VIDEO_INFO_HEIGHT(&base.info);
  const double turn = 2 * std::numbers::pi * phase;
  // A cosine swing, so that the last frame of a loop leads smoothly into the first.
  const int marker = std::max(8, height / 16) & ~1;
  const int mx = static_cast<int>((width - marker) * (1 - std::cos(turn)) / 2);
  fill(frame, base.info, mx, height - marker - height / 40, marker, marker, 235, 128, 128);
  if (moving) {
    const int block = std::max(16, height / 3) & ~1;
    const double cx = width / 2.0 + (width / 2.0 - block) * std::cos(turn);
    const double cy = height / 2.0 + (height / 2.0 - block) * std::sin(turn);
    fill(frame, base.info, static_cast<int>(cx) - block / 2, static_cast<int>(cy) - block / 2,
         block, block, 81, 90, 240);
  }
  return frame;
}

Result<std::string> encodeJpeg(const Picture& base, const std::vector<guint8>& frame, int quality,
                               const std::atomic<bool>& stopping) {
  auto pipeline =
      Pipeline::parse("appsrc name=src format=time ! jpegenc name=enc ! appsink name=sink");
  if (!pipeline) return pipeline.error();
  GstCaps* caps = gst_video_info_to_caps(&base.info);
  gst_app_src_set_caps(GST_APP_SRC(pipeline->get("src")), caps);
  gst_caps_unref(caps);
  g_object_set(pipeline->get("enc"), "quality", std::clamp(quality, 0, 100), nullptr);
  if (!pipeline->play()) return Error("video: " + pipeline->failure("cannot encode a JPEG"));
  GstAppSrc* src = GST_APP_SRC(pipeline->get("src"));
  gst_app_src_push_buffer(src, bufferOf(frame));
  gst_app_src_end_of_stream(src);
  // Waited for in slices, so that a stop does not wait for a JPEG that never comes.
  GstSample* sample = nullptr;
  for (GstClockTime waited = 0; !sample && waited < kPullTimeout && !stopping; waited += kPullSlice)
    sample = gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline->get("sink")), kPullSlice);
  if (!sample) return Error("video: " + pipeline->failure(stopping ? "stopped" : "no JPEG"));
  GstMapInfo map;
  std::string jpeg;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    jpeg.assign(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  if (jpeg.empty()) return Error("video: empty JPEG");
  return jpeg;
}

Loop::Loop(const StreamSettings& stream, const Picture& base, bool moving)
    : worker_([this, stream, base, moving] { encode(stream, base, moving); }) {}

Loop::~Loop() {
  if (worker_.joinable()) worker_.join();
  for (GstBuffer* b : frames_) gst_buffer_unref(b);
}

void Loop::wake() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

Loop::Next Loop::frame(std::size_t index, GstBuffer** frame, const std::atomic<bool>& stopping) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (index < frames_.size()) {
      *frame = gst_buffer_ref(frames_[index]);
      return Next::Frame;
    }
    if (failed_ || (done_ && frames_.empty()) || stopping) return Next::Failed;
    if (done_) return Next::End;
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Loop::encode(const StreamSettings& s, const Picture& base, bool moving) {
  const int fps = std::max(1, s.Framerate);
  // One GOP, and never more than ten seconds of pictures held in memory.
  const int length = std::clamp(s.GopLength > 0 ? s.GopLength : fps, 1, 10 * fps);
  bool ok = false;
  // A profile the loops cannot make is refused at start; here it only fails the loop.
  const H264Encoding* profile = h264Encoding(s.H264Profile);
  if (auto pipeline =
          !profile
              ? Result<Pipeline>(Error("video: unknown H.264 profile"))
              : Pipeline::parse("appsrc name=src format=time block=true ! x264enc name=enc"
                                " ! video/x-h264,stream-format=byte-stream,alignment=au,profile=" +
                                std::string(profile->caps) + " ! appsink name=sink sync=false")) {
    GstElement* enc = pipeline->get("enc");
    gst_util_set_object_arg(G_OBJECT(enc), "speed-preset", "ultrafast");
    gst_util_set_object_arg(G_OBJECT(enc), "tune", "zerolatency");
    // Key frames exactly at the GOP boundaries, where viewers may switch loops.
    const std::string options = std::string("scenecut=0:sliced-threads=0") + profile->options;
    g_object_set(enc, "bitrate", static_cast<guint>(std::max(64, s.BitrateKbps)), "key-int-max",
                 static_cast<guint>(length), "option-string", options.c_str(), nullptr);
    GstAppSrc* src = GST_APP_SRC(pipeline->get("src"));
    GstCaps* caps = gst_video_info_to_caps(&base.info);
    gst_app_src_set_caps(src, caps);
    gst_caps_unref(caps);
    gst_app_src_set_max_bytes(src, 3 * base.bytes.size());
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = [](GstAppSink* sink, gpointer self) {
      GstSample* sample = gst_app_sink_pull_sample(sink);
      if (!sample) return GST_FLOW_EOS;
      auto* loop = static_cast<Loop*>(self);
      {
        std::lock_guard lock(loop->mutex_);
        loop->frames_.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        loop->changed_.notify_all();
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->get("sink")), &callbacks, this, nullptr);
    if (pipeline->play()) {
      bool pushed = true;
      for (int i = 0; i < length && pushed; ++i) {
        GstBuffer* b = bufferOf(drawFrame(base, static_cast<double>(i) / length, moving));
        GST_BUFFER_PTS(b) = gst_util_uint64_scale(i, GST_SECOND, fps);
        GST_BUFFER_DURATION(b) = gst_util_uint64_scale(1, GST_SECOND, fps);
        pushed = gst_app_src_push_buffer(src, b) == GST_FLOW_OK;
      }
      gst_app_src_end_of_stream(src);
      ok = pushed && pipeline->finish(60 * GST_SECOND);
    }
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  failed_ = !ok || frames_.empty();
  changed_.notify_all();
}

}  // namespace vcam::video
