// Saturated colours through the capture's conversion and the software
// encoder, decoded by GStreamer's libav decoder as a viewer would: a
// decoder that had to guess the colour space takes BT.709 for HD pictures,
// so the stream has to say which one the capture used.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/capture/encoder.h"
#include "agent/capture/frame_convert.h"

namespace kelvo::agent {
namespace {

constexpr int kWidth = 1280, kHeight = 720;
// Per channel, after 4:2:0 encoding and back.
constexpr int kTolerance = 12;

using Rgb = std::array<int, 3>;

// One access unit through appsrc ! h264parse ! avdec_h264 ! videoconvert !
// RGB appsink; the mean colour of the picture's middle, or an explanation.
struct Decoded {
  bool ok = false;
  std::string error;
  Rgb mean{};
};

Decoded decode_with_gstreamer(const std::vector<uint8_t>& access_unit) {
  Decoded out;
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src caps=video/x-h264,stream-format=byte-stream,alignment=au format=time ! h264parse ! "
      "avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink sync=false",
      &err);
  if (!pipeline) {
    out.error = err ? err->message : "the pipeline could not be built";
    if (err) g_error_free(err);
    return out;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buf = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_PTS(buf) = 0;
  gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  // A ceiling for a hung pipeline only: the picture arrives long before.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND);
  if (!sample) {
    out.error = "no picture came out of the decoder";
  } else {
    GstVideoInfo info;
    GstVideoFrame frame;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        !gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      out.error = "the decoded picture could not be read";
    } else {
      const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
      const auto* pixels = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
      uint64_t sum[3] = {0, 0, 0}, count = 0;
      for (int y = h / 4; y < h * 3 / 4; ++y) {
        for (int x = w / 4; x < w * 3 / 4; ++x, ++count) {
          const uint8_t* p = pixels + size_t(y) * size_t(stride) + size_t(x) * 3;
          for (int k = 0; k < 3; ++k) sum[k] += p[k];
        }
      }
      for (int k = 0; k < 3; ++k) out.mean[size_t(k)] = count ? int((sum[k] + count / 2) / count) : -1;
      out.ok = count > 0;
      gst_video_frame_unmap(&frame);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

// A screen of one colour as the capture layer delivers it (BGRA), through
// the capture's conversion and a fresh software encoder: its first access
// unit, with the sequence parameters in it.
std::vector<uint8_t> encoded_screen(const Rgb& rgb) {
  std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = uint8_t(rgb[2]);
    bgra[i + 1] = uint8_t(rgb[1]);
    bgra[i + 2] = uint8_t(rgb[0]);
    bgra[i + 3] = 255;
  }
  FrameConverter converter;
  converter.resize(kWidth, kHeight);
  converter.convert(BgraFrame{bgra.data(), bgra.size(), kWidth, kHeight}, kWidth, kHeight);
  unsetenv("TQ_WIN_HWENC");
  auto enc = choose_encoder(EncoderEnv{}, kWidth, kHeight, 4'000'000, 30);
  EXPECT_TRUE(enc) << enc.error().message();
  if (!enc) return {};
  const I420Planes& planes = converter.planes();
  auto au = encode_frame(*enc, planes.y, planes.u, planes.v);
  EXPECT_TRUE(au) << au.error().message();
  return au ? *au : std::vector<uint8_t>{};
}

TEST(DecodedColours, SaturatedScreensKeepTheirColourInAnHdStream) {
  gst_init(nullptr, nullptr);
  GstElementFactory* decoder = gst_element_factory_find("avdec_h264");
  ASSERT_TRUE(decoder) << "GStreamer's avdec_h264 is missing (gstreamer1.0-libav)";
  gst_object_unref(decoder);
  for (const Rgb& colour : {Rgb{0, 255, 0}, Rgb{255, 0, 0}, Rgb{230, 30, 30}, Rgb{0, 0, 255}, Rgb{128, 128, 128}}) {
    SCOPED_TRACE(testing::Message() << "screen (" << colour[0] << "," << colour[1] << "," << colour[2] << ")");
    auto au = encoded_screen(colour);
    ASSERT_FALSE(au.empty());
    Decoded d = decode_with_gstreamer(au);
    ASSERT_TRUE(d.ok) << d.error;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_LE(std::abs(d.mean[k] - colour[k]), kTolerance)
          << "decoded as (" << d.mean[0] << "," << d.mean[1] << "," << d.mean[2] << ")";
    }
  }
}

}  // namespace
}  // namespace kelvo::agent
