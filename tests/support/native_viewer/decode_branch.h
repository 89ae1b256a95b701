#pragma once
// One decoding branch of the viewer: H.264 in, RGB pictures out to an
// appsink whose callback reports every decoded picture as a "frame" event
// with the average colour of a 4×2 grid of patches, so a test can tell
// which picture arrived and whether it decoded cleanly.
//
// The RTP branch takes webrtcbin's source pad (depayloader first); the
// channel branch takes Annex-B access units pushed into an appsrc.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvo::viewer {

inline constexpr int kGridColumns = 4;
inline constexpr int kGridRows = 2;

class DecodeBranch {
 public:
  enum class Input { Rtp, AccessUnits };

  // Builds the branch inside `pipeline` (not yet linked or playing).
  // `path` is the "path" value of its frame events. Null on failure, with
  // the reason in `error`.
  static DecodeBranch* create(GstElement* pipeline, Input input, const std::string& decoder, std::string path,
                              std::string& error);
  ~DecodeBranch();
  DecodeBranch(const DecodeBranch&) = delete;
  DecodeBranch& operator=(const DecodeBranch&) = delete;

  // The pad to link webrtcbin's source pad to (Rtp input).
  GstPad* sink_pad() const;
  // Brings the branch's elements to the pipeline's state.
  void sync_state();
  // AccessUnits input: one complete access unit.
  void push_access_unit(std::span<const uint8_t> au, bool keyframe);
  // Asks the sender for a keyframe (RTCP PLI on the RTP branch).
  void request_keyframe();

  uint64_t decoded() const { return decoded_.load(); }

 private:
  DecodeBranch(GstElement* pipeline, std::string path) : pipeline_(pipeline), path_(std::move(path)) {}
  static GstFlowReturn on_sample(GstElement* sink, gpointer self);
  void report(GstSample* sample);

  GstElement* pipeline_;
  std::string path_;
  GstElement* first_ = nullptr;  // queue (Rtp) or appsrc
  GstElement* depay_ = nullptr;
  std::vector<GstElement*> elements_;
  std::atomic<uint64_t> decoded_{0};
  uint64_t pushed_ = 0;
};

}  // namespace kelvo::viewer
