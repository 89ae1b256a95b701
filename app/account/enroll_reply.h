#pragma once
// The one line `tq-agent enroll --account-session-stdout` prints, read
// strictly and judged together with the agent's exit status.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace kelvo::app {

// Standard output beyond this is never a valid reply.
inline constexpr std::size_t kMaxEnrollOutput = 8192;

inline constexpr const char* kInvalidSessionError =
    "sign-in failed — the agent did not return a valid account session";

struct EnrollReply {
  bool ok = false;
  std::optional<std::string> token;
  std::optional<std::string> error;
  bool need2fa = false;
};

// One JSON object with white space around it and nothing else: "ok" (bool)
// required, "token" and "error" texts and "need2fa" (bool) optional, no other
// member and no member twice.
std::optional<EnrollReply> parse_enroll_reply(std::string_view out);

// The agent's own refusal text: not blank, at most 512 bytes, valid UTF-8
// without control characters (U+0000..U+001F, U+007F..U+009F).
bool passable_agent_error(std::string_view text);

// What a finished enroll run means: the account session to store, or the
// page's reply (the agent's refusal passed through, or the invalid-session
// error).
using EnrollVerdict = std::variant<std::string, nlohmann::json>;
EnrollVerdict judge_enroll(std::string_view out, bool out_too_long, const platform::ExitStatus& status);

}  // namespace kelvo::app
