#pragma once
// ICE candidates of a test viewer on our engine as the service relays them:
// {"candidate", "sdpMid", "sdpMLineIndex"}, absent fields as null.

#include <nlohmann/json.hpp>

#include <string>

#include "rtc/peer_connection.h"

namespace kelvo::test {

// The viewer's local candidate as the "ice" signal sent to the agent.
inline nlohmann::json ice_signal(const rtc::CandidateInit& c) {
  using json = nlohmann::json;
  json candidate = {{"candidate", c.candidate},
                    {"sdpMid", c.sdp_mid ? json(*c.sdp_mid) : json(nullptr)},
                    {"sdpMLineIndex", c.sdp_mline_index ? json(*c.sdp_mline_index) : json(nullptr)}};
  return {{"kind", "ice"}, {"candidate", candidate}};
}

// A candidate from the agent; fields of the wrong type are left unset.
inline rtc::CandidateInit candidate_from_json(const nlohmann::json& candidate) {
  rtc::CandidateInit init;
  init.candidate = candidate.value("candidate", "");
  if (candidate.contains("sdpMid") && candidate["sdpMid"].is_string()) init.sdp_mid = candidate["sdpMid"];
  if (candidate.contains("sdpMLineIndex") && candidate["sdpMLineIndex"].is_number_unsigned())
    init.sdp_mline_index = candidate["sdpMLineIndex"];
  return init;
}

}  // namespace kelvo::test
