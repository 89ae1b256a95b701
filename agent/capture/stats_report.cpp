#include "agent/capture/stats_report.h"

#include <algorithm>
#include <string>

#include "agent/capture/atomic_ops.h"
#include "agent/capture/rtp_feedback.h"
#include "agent/capture/video_tiers.h"

namespace kelvo::agent {

namespace {

using nlohmann::json;

json target_section(const MonitorVideoState& v) {
  uint64_t tier = reported_tier(relaxed(v.tier), relaxed(v.tier_floor), relaxed(v.tier_floor_relief),
                                relaxed(v.tier_ceiling));
  return json{{"bitrateBps", relaxed(v.encoder_bitrate_bps)},
              {"fps", relaxed(v.encoder_fps)},
              {"tier", tier},
              {"tierName", std::string(video_tier(tier).name)}};
}

json capture_section(const MonitorVideoState& v, uint64_t now_ms) {
  json out{{"capturing", relaxed(v.capturing)},
           {"locked", relaxed(v.locked)},
           {"frames", relaxed(v.capture_frames)},
           {"received", relaxed(v.capture_received)},
           {"dropped", relaxed(v.capture_dropped)},
           {"callbackDropped", relaxed(v.capture_callback_dropped)}};
  uint64_t last = relaxed(v.last_frame_ms);
  if (last != 0) out["sampleAgeMs"] = saturating_sub(now_ms, last);
  return out;
}

json conversion_section(const MonitorVideoState& v) {
  // Every frame taken from the capture layer is one conversion attempt.
  return json{{"attempts", relaxed(v.capture_received)},   {"frames", relaxed(v.conversion_frames)},
              {"errors", relaxed(v.conversion_errors)},    {"totalUs", relaxed(v.conversion_total_us)},
              {"maxUs", relaxed(v.conversion_max_us)},     {"lastUs", relaxed(v.conversion_last_us)}};
}

json encode_section(const MonitorVideoState& v) {
  json out{{"attempts", relaxed(v.encode_attempts)}, {"frames", relaxed(v.encode_frames)},
           {"empty", relaxed(v.encode_empty)},       {"errors", relaxed(v.encode_errors)},
           {"bytes", relaxed(v.encode_bytes)},       {"keyframes", relaxed(v.encode_keyframes)},
           {"totalUs", relaxed(v.encode_total_us)},  {"maxUs", relaxed(v.encode_max_us)},
           {"lastUs", relaxed(v.encode_last_us)}};
  uint8_t backend = relaxed(v.encoder_backend);
  if (backend == uint8_t(EncoderBackend::MediaFoundation) || backend == uint8_t(EncoderBackend::OpenH264)) {
    out["backend"] = backend == uint8_t(EncoderBackend::MediaFoundation) ? "Media Foundation (hardware)"
                                                                         : "OpenH264 (software)";
    out["width"] = relaxed(v.encoded_width);
    out["height"] = relaxed(v.encoded_height);
  }
  return out;
}

json network_section(const MonitorVideoState& v, const SessionStats& s, std::string_view transport,
                     uint64_t now_ms, const VideoTimings& timings) {
  auto [remb, loss] = summarize_rtp_feedback(v, now_ms, timings);
  json out{{"carryBps", relaxed(v.target_bitrate)},
           {"cleanBps", relaxed(v.clean_bitrate)},
           {"rembBps", remb ? json(*remb) : json(nullptr)},
           {"lossQ8", loss ? json(*loss) : json(nullptr)}};
  if (transport == "sctp") out["bufferedBytes"] = relaxed(v.sctp_buffered_bytes);
  static constexpr const char* kPaths[] = {"lan", "p2p", "relay", "other"};
  uint8_t path = relaxed(s.path_kind);
  if (path >= 1 && path <= 4) out["path"] = kPaths[path - 1];
  if (relaxed(s.has_rtt)) out["rttMs"] = relaxed(s.rtt_ms);
  return out;
}

std::optional<json> queue_section(const SessionStats& s, std::string_view transport) {
  if (transport == "sctp" && relaxed(s.sctp_active)) {
    return json{{"transport", "sctp"},
                {"bufferedBytes", relaxed(s.sctp_queue_bytes)},
                {"bufferedBytesMax", relaxed(s.sctp_queue_bytes_max)},
                {"broadcastLagFrames", relaxed(s.sctp_broadcast_lag_frames)},
                {"pacerWaitEvents", relaxed(s.sctp_pacer_wait_events)},
                {"pacerWaitMsTotal", relaxed(s.sctp_pacer_wait_ms_total)},
                {"pacerWaitMsMax", relaxed(s.sctp_pacer_wait_ms_max)}};
  }
  bool rtp_transport = transport == "rtp" || transport == "probing-rtp" || transport == "awaiting-answer";
  if (rtp_transport && relaxed(s.rtp_active)) {
    return json{{"transport", "rtp"},
                {"depth", relaxed(s.rtp_queue_depth)},
                {"depthMax", relaxed(s.rtp_queue_depth_max)},
                {"broadcastLagFrames", relaxed(s.rtp_broadcast_lag_frames)},
                {"overflowEvents", relaxed(s.rtp_overflow_events)},
                {"overflowFrames", relaxed(s.rtp_overflow_frames)},
                {"packetizationErrors", relaxed(s.rtp_packetization_errors)},
                {"writeErrors", relaxed(s.rtp_write_errors)}};
  }
  return std::nullopt;
}

json view_section(const SessionStats& s) {
  json out{{"sampleMs", relaxed(s.view_sample_ms)},
           {"paintedFps", relaxed(s.view_painted_fps)},
           {"decodedFps", relaxed(s.view_decoded_fps)}};
  if (auto v = s.view_paint_age_ms.get()) out["paintAgeMs"] = *v;
  if (auto v = s.view_transport_age_ms.get()) out["transportAgeMs"] = *v;
  if (auto v = s.view_decode_queue.get()) out["decodeQueue"] = *v;
  return out;
}

}  // namespace

uint64_t reported_tier(uint64_t tier, uint64_t floor, uint64_t relief, uint64_t ceiling) {
  uint64_t lower = saturating_sub(floor, relief);
  // A lower bound above the ceiling should not happen; the ceiling wins.
  return std::min({std::max(tier, lower), ceiling, kTopTier});
}

json build_stats_report(const MonitorVideoState& v, const SessionStats& s, std::string_view transport, uint64_t seq,
                        uint64_t now_ms, const VideoTimings& timings) {
  json report{{"t", "health"},
              {"v", 2},
              {"seq", seq},
              {"atMs", now_ms},
              {"transport", std::string(transport)},
              {"profile", std::string(quality_profile(relaxed(v.profile_index)).name)},
              {"auto", relaxed(v.profile_auto)},
              {"target", target_section(v)},
              {"capture", capture_section(v, now_ms)},
              {"conversion", conversion_section(v)},
              {"encode", encode_section(v)},
              {"delivery",
               json{{"received", relaxed(v.delivery_received)},
                    {"sent", relaxed(v.delivery_sent)},
                    {"shed", relaxed(v.delivery_shed)},
                    {"noKey", relaxed(v.delivery_no_key)}}},
              {"network", network_section(v, s, transport, now_ms, timings)}};
  if (auto queue = queue_section(s, transport)) report["queue"] = std::move(*queue);
  if (relaxed(s.rtp_active) || relaxed(s.sctp_active)) {
    report["sessionDelivery"] = json{{"received", relaxed(s.session_received)},
                                     {"sent", relaxed(s.session_sent)},
                                     {"shed", relaxed(s.session_shed)},
                                     {"noKey", relaxed(s.session_no_key)}};
  }
  if (relaxed(s.has_view)) report["view"] = view_section(s);
  return report;
}

}  // namespace kelvo::agent
