#include "agent/webrtc_peer/session_signals.h"

namespace kelvo::agent {

namespace {
constexpr size_t kEndSessionCapacity = 4;
constexpr size_t kHostChatCapacity = 32;
}  // namespace

// Never destroyed: sessions may still listen while the process exits, and
// dropping the last sender would close the channel under them.
BroadcastSender<std::monostate>& end_session_broadcast() {
  static auto* sender = new BroadcastSender<std::monostate>(make_broadcast<std::monostate>(kEndSessionCapacity));
  return *sender;
}

void broadcast_end_session() { end_session_broadcast().send(std::monostate{}); }

BroadcastSender<std::string>& host_chat_broadcast() {
  static auto* sender = new BroadcastSender<std::string>(make_broadcast<std::string>(kHostChatCapacity));
  return *sender;
}

}  // namespace kelvo::agent
