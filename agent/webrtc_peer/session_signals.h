#pragma once
// The process-wide channels that peer sessions share. Each is created on
// first use and kept until the process ends.

#include <string>
#include <variant>

#include "common/broadcast.h"

namespace kelvo::agent {

// Empty messages that end every live session; each session subscribes
// while it is built. Capacity 4.
BroadcastSender<std::monostate>& end_session_broadcast();

// Sends one end message. With no subscriber the message is simply dropped.
void broadcast_end_session();

// Chat texts from the host; every control channel subscribes. Capacity 32.
BroadcastSender<std::string>& host_chat_broadcast();

}  // namespace kelvo::agent
