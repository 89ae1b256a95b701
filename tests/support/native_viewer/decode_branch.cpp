#include "decode_branch.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "output.h"

namespace kelvo::viewer {

DecodeBranch* DecodeBranch::create(GstElement* pipeline, Input input, const std::string& decoder, std::string path,
                                   std::string& error) {
  auto* b = new DecodeBranch(pipeline, std::move(path));
  auto make = [&](const char* factory) -> GstElement* {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (!e) {
      error = std::string("GStreamer element \"") + factory + "\" is missing";
      return nullptr;
    }
    b->elements_.push_back(e);
    return e;
  };
  bool ok = true;
  if (input == Input::Rtp) {
    ok = (b->first_ = make("queue")) && (b->depay_ = make("rtph264depay"));
    if (ok) {
      // A lost packet the jitter buffer could not recover stops decoding
      // until a keyframe: a test sees missing pictures, never smeared ones.
      g_object_set(b->depay_, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
    }
  } else {
    ok = (b->first_ = make("appsrc")) != nullptr;
    if (ok) {
      GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
      g_object_set(b->first_, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE,
                   nullptr);
      gst_caps_unref(caps);
    }
  }
  GstElement *parse = nullptr, *dec = nullptr, *convert = nullptr, *filter = nullptr, *sink = nullptr;
  ok = ok && (parse = make("h264parse")) && (dec = make(decoder.c_str())) && (convert = make("videoconvert")) &&
       (filter = make("capsfilter")) && (sink = make("appsink"));
  if (!ok) {
    for (GstElement* e : b->elements_) gst_object_unref(gst_object_ref_sink(e));
    b->elements_.clear();
    delete b;
    return nullptr;
  }
  GstCaps* rgb = gst_caps_from_string("video/x-raw,format=RGB");
  g_object_set(filter, "caps", rgb, nullptr);
  gst_caps_unref(rgb);
  // Neither clock sync nor preroll: pictures are reported as soon as they
  // decode, and a sink added to the running pipeline must not wait for a
  // state change that only a preroll would complete.
  g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", TRUE, "max-buffers", guint{64}, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(&DecodeBranch::on_sample), b);
  for (GstElement* e : b->elements_) gst_bin_add(GST_BIN(pipeline), e);  // the bin takes the references
  for (size_t i = 0; i + 1 < b->elements_.size(); ++i) {
    if (!gst_element_link(b->elements_[i], b->elements_[i + 1])) {
      error = std::string("cannot link ") + GST_ELEMENT_NAME(b->elements_[i]) + " to " +
              GST_ELEMENT_NAME(b->elements_[i + 1]);
      delete b;
      return nullptr;
    }
  }
  return b;
}

DecodeBranch::~DecodeBranch() {
  for (GstElement* e : elements_) {
    if (GST_OBJECT_PARENT(e)) {
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline_), e);
    }
  }
}

GstPad* DecodeBranch::sink_pad() const { return gst_element_get_static_pad(first_, "sink"); }

void DecodeBranch::sync_state() {
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

void DecodeBranch::push_access_unit(std::span<const uint8_t> au, bool keyframe) {
  if (au.empty()) return;
  GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
  if (!keyframe) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  GST_BUFFER_OFFSET(buf) = pushed_++;
  gst_app_src_push_buffer(GST_APP_SRC(first_), buf);  // takes the buffer
}

void DecodeBranch::request_keyframe() {
  if (!depay_) return;
  // Travels upstream into webrtcbin, where the RTP session turns it into a PLI.
  gst_element_send_event(depay_, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0));
}

GstFlowReturn DecodeBranch::on_sample(GstElement* sink, gpointer self) {
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  static_cast<DecodeBranch*>(self)->report(sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void DecodeBranch::report(GstSample* sample) {
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return;
  const int w = GST_VIDEO_FRAME_WIDTH(&frame), h = GST_VIDEO_FRAME_HEIGHT(&frame);
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  const auto* pixels = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  nlohmann::json cells = nlohmann::json::array();
  for (int row = 0; row < kGridRows; ++row) {
    for (int col = 0; col < kGridColumns; ++col) {
      // The middle half of each cell, clear of edges where chroma and
      // block boundaries blur neighbouring colours together.
      const int x0 = col * w / kGridColumns, x1 = (col + 1) * w / kGridColumns;
      const int y0 = row * h / kGridRows, y1 = (row + 1) * h / kGridRows;
      const int px0 = x0 + (x1 - x0) / 4, px1 = x1 - (x1 - x0) / 4;
      const int py0 = y0 + (y1 - y0) / 4, py1 = y1 - (y1 - y0) / 4;
      uint64_t sum[3] = {0, 0, 0}, count = 0;
      for (int y = py0; y < py1; ++y) {
        const uint8_t* p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(px0) * 3;
        for (int x = px0; x < px1; ++x, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          ++count;
        }
      }
      nlohmann::json rgb = nlohmann::json::array();
      for (uint64_t s : sum) rgb.push_back(count ? (s + count / 2) / count : 0);
      cells.push_back(std::move(rgb));
    }
  }
  gst_video_frame_unmap(&frame);
  const uint64_t n = ++decoded_;
  emit({{"event", "frame"}, {"path", path_}, {"n", n}, {"width", w}, {"height", h}, {"rgb", std::move(cells)}});
}

}  // namespace kelvo::viewer
