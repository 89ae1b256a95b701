#include "app/account/enroll_reply.h"

#include "app/account/app_state.h"
#include "app/shell/page_reply.h"
#include "common/env.h"
#include "common/json.h"
#include "common/unicode_space.h"

namespace kelvo::app {
namespace {

// Decodes the code point at `i` of valid UTF-8 and moves past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<EnrollReply> parse_enroll_reply(std::string_view out) {
  if (!is_valid_utf8(out)) return std::nullopt;
  auto parsed = parse_json_strict(out);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (!top_level_names_unique(out)) return std::nullopt;

  EnrollReply reply;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "ok" && value.is_boolean()) {
      reply.ok = value.get<bool>();
    } else if (key == "token" && value.is_string()) {
      reply.token = value.get<std::string>();
    } else if (key == "error" && value.is_string()) {
      reply.error = value.get<std::string>();
    } else if (key == "need2fa" && value.is_boolean()) {
      reply.need2fa = value.get<bool>();
    } else {
      return std::nullopt;
    }
  }
  if (!parsed->contains("ok")) return std::nullopt;
  return reply;
}

bool passable_agent_error(std::string_view text) {
  if (text.size() > 512 || !is_valid_utf8(text)) return false;
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    if (is_control(c)) return false;
    if (!is_unicode_white_space(c)) blank = false;
  }
  return !blank;
}

EnrollVerdict judge_enroll(std::string_view out, bool out_too_long, const platform::ExitStatus& status) {
  const nlohmann::json invalid = error_reply(kInvalidSessionError);
  if (out_too_long || out.size() > kMaxEnrollOutput) return invalid;
  auto reply = parse_enroll_reply(out);
  if (!reply) return invalid;
  if (status.success()) {
    if (reply->ok && !reply->error && !reply->need2fa && reply->token && valid_account_session(*reply->token)) {
      return *reply->token;
    }
    return invalid;
  }
  if (!reply->token && !reply->ok && reply->error && passable_agent_error(*reply->error)) {
    return nlohmann::json{{"ok", false}, {"error", *reply->error}, {"need2fa", reply->need2fa}};
  }
  return invalid;
}

}  // namespace kelvo::app
