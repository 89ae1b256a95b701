#pragma once
// Which login session "lock" and "logout" act on: the agent's own when its
// environment names one, else this user's graphical session as loginctl
// lists it. Blocking (it runs loginctl), so power actions call it from their
// background waiter.

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::agent {

// XDG_SESSION_ID when set and not empty; otherwise the session of this user
// (by uid) whose type is graphical (x11, wayland, mir) or that has a display:
// the one on the agent's $DISPLAY first, then an active one before others,
// closing ones never. The error says why none was found.
Result<std::string> desktop_session_id(std::chrono::milliseconds loginctl_wait = std::chrono::seconds(10));

// The first non-blank line of a program's error output, clipped to 300 bytes
// as clip_wire_text does: what a log line quotes of a refusal.
std::string first_error_line(std::string_view text);

}  // namespace kelvo::agent
