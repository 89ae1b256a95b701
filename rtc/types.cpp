#include "rtc/types.h"

namespace kelvo::rtc {

std::string_view to_string(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
    default: return "Unspecified";
  }
}

std::string_view to_string(IceState s) {
  switch (s) {
    case IceState::New: return "new";
    case IceState::Checking: return "checking";
    case IceState::Connected: return "connected";
    case IceState::Completed: return "completed";
    case IceState::Disconnected: return "disconnected";
    case IceState::Failed: return "failed";
    case IceState::Closed: return "closed";
    default: return "Unspecified";
  }
}

std::string_view to_string(ChannelState s) {
  switch (s) {
    case ChannelState::Connecting: return "Connecting";
    case ChannelState::Open: return "Open";
    case ChannelState::Closing: return "Closing";
    case ChannelState::Closed: return "Closed";
    default: return "Unspecified";
  }
}

}  // namespace kelvo::rtc
