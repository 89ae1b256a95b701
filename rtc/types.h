#pragma once
// Plain values exchanged with the engine's users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::rtc {

// Numbered as the agent logs them.
enum class PeerState : uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};

enum class IceState : uint8_t {
  Unspecified = 0,
  New,
  Checking,
  Connected,
  Completed,
  Disconnected,
  Failed,
  Closed,
};

enum class ChannelState : uint8_t { Unspecified = 0, Connecting, Open, Closing, Closed };

std::string_view to_string(PeerState s);
std::string_view to_string(IceState s);
std::string_view to_string(ChannelState s);

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// One trickled candidate as signalling carries it. An empty `candidate`
// text is the peer's end of candidates.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
};

struct Description {
  enum class Type { Offer, Answer };
  Type type = Type::Offer;
  std::string sdp;
};

struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> max_packet_life_time;  // milliseconds
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
  std::optional<uint16_t> negotiated_id;
};

struct Message {
  std::vector<uint8_t> bytes;
  bool is_text = false;
};

}  // namespace kelvo::rtc
