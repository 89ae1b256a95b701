#pragma once
// The native test viewer: one GStreamer webrtcbin that answers an offer,
// trickles its candidates, decodes the H.264 track (and the "video" data
// channel's chunked access units) and reports what it decoded.
//
// Messages are the agent's "signal" payload shapes, one JSON object a line:
//   in:  {"kind":"offer","sdp":…}  {"kind":"ice","candidate":{…}}
//        {"cmd":"pli"}  {"cmd":"quit"}
//   out: {"kind":"answer","sdp":…}  {"kind":"ice","candidate":{…}}
//        {"event":"connected"}  {"event":"channel","label":…}
//        {"event":"frame","path":"rtp"|"channel","n":…,"width":…,"height":…,"rgb":[[r,g,b],…]}
//        {"event":"error","message":…}

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chunk_assembler.h"
#include "decode_branch.h"

namespace kelvo::viewer {

struct ViewerOptions {
  std::vector<std::string> local_addresses;  // empty: 127.0.0.1
  std::string stun_server;                   // stun://host:port
  std::vector<std::string> turn_servers;     // turn(s)://user:password@host:port
  bool relay_only = false;
  std::string decoder;  // an H.264 decoder element; empty: the first available
  unsigned latency_ms = 200;
};

class Viewer {
 public:
  explicit Viewer(ViewerOptions options) : options_(std::move(options)) {}
  ~Viewer();
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  // Builds and starts the pipeline; false with the reason in `error`.
  bool start(std::string& error);
  // One input message, on the main loop. False when the viewer should quit.
  bool handle(const nlohmann::json& message);

 private:
  void apply_offer(const std::string& sdp);
  void add_candidate(const nlohmann::json& candidate);
  void request_keyframe();
  static void ice_credentials(const GstSDPMessage* sdp, std::string& ufrag, std::string& pwd);
  static void renew_ice_credentials(GstSDPMessage* answer);
  void restart_ice(const std::string& remote_ufrag, const std::string& remote_pwd, const GstSDPMessage* answer);
  // Signalling lines wait until the answer they belong to has gone out.
  void send_signal(nlohmann::json line);

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void on_gathering_state(GstElement*, GParamSpec*, gpointer self);
  static void on_connection_state(GstElement*, GParamSpec*, gpointer self);
  static void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer self);
  static void on_pad_added(GstElement*, GstPad* pad, gpointer self);
  static void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer self);
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer self);
  static void on_channel_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer self);
  static gboolean on_bus(GstBus*, GstMessage* message, gpointer self);

  ViewerOptions options_;
  std::string decoder_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  guint bus_watch_ = 0;

  std::mutex mu_;  // everything below; webrtcbin calls us from its own threads
  std::vector<std::string> mids_;  // of the current offer, by m-line index
  std::string last_remote_ufrag_;   // main loop only
  bool answered_ = false;
  std::vector<nlohmann::json> held_;  // signalling lines waiting for the answer
  bool connected_ = false;
  std::unique_ptr<DecodeBranch> rtp_branch_;
  std::unique_ptr<DecodeBranch> channel_branch_;
  ChunkAssembler assembler_;
  std::vector<GstWebRTCDataChannel*> channels_;  // one reference each
};

}  // namespace kelvo::viewer
