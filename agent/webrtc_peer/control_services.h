#pragma once
// What a peer session needs from remote control: wiring the session's
// "control" and "audio" channels right after they are made. Both calls
// return at once; the serving side keeps what it needs.

#include <cstdint>
#include <memory>
#include <string>

#include "agent/base/capabilities.h"
#include "agent/webrtc_peer/peer_session.h"
#include "agent/webrtc_peer/peer_start.h"
#include "common/asio.h"
#include "rtc/data_channel.h"
#include "rtc/peer_connection.h"

namespace kelvo::agent {

struct ControlChannelStart {
  std::shared_ptr<rtc::DataChannel> channel;
  std::string short_id;    // the session label
  std::string session_id;  // the service's full id (ICE restart only)
  uint64_t monitor = 0;
  CapabilitySet capabilities;
  std::weak_ptr<rtc::PeerConnection> peer;
  SignalSink signal;
  // Present exactly when the session's video may take the RTP track.
  std::shared_ptr<RtpSelection> rtp_selection;
  std::shared_ptr<SessionDeliveryCounters> counters;
  // Where the channel's tasks run.
  asio::any_io_executor executor;
};

class ControlServices {
 public:
  virtual ~ControlServices() = default;
  virtual void setup_control_channel(ControlChannelStart start) = 0;
  virtual void setup_audio_channel(std::shared_ptr<rtc::DataChannel> channel, std::string short_id,
                                   asio::any_io_executor executor) = 0;
};

}  // namespace kelvo::agent
