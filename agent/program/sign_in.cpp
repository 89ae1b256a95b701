#include "agent/program/sign_in.h"

#include <algorithm>

#include "common/http_client.h"
#include "common/json.h"
#include "common/unicode_space.h"

namespace kelvo::agent {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxServiceErrorBytes = 512;
constexpr std::size_t kMaxTokenBytes = 2560;

// Calls f(code point) for each code point of valid UTF-8; stops when f
// returns true and reports whether it did.
template <class F>
bool any_code_point(std::string_view s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      len = 2;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (f(cp)) return true;
    i += len;
  }
  return false;
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The service's own text when it is fit to show, else the status fallback.
EnrollmentRejected rejection(const json& reply, long status, const std::string& url) {
  EnrollmentRejected rejected;
  if (const json* error = json_member(reply, "error"); error && error->is_string()) {
    const auto& text = error->get_ref<const std::string&>();
    if (!is_blank_text(text) && text.size() <= kMaxServiceErrorBytes && !has_control_character(text)) {
      rejected.message = text;
      rejected.terminal_message = fmt::format("{} (HTTP {} from {})", text, status, url);
      return rejected;
    }
  }
  rejected.message = fmt::format("sign-in failed (HTTP {})", status);
  rejected.terminal_message = fmt::format("sign-in failed (HTTP {} from {})", status, url);
  return rejected;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  return !any_code_point(text, [](char32_t c) { return !is_unicode_white_space(c); });
}

bool has_control_character(std::string_view text) {
  return any_code_point(text, [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

const json* json_member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

SignInOutcome sign_in_exchange(const std::string& url, const std::string& body, const AccountServiceLimits& limits) {
  auto answer = http_post_json(url, body, service_post_options(limits.sign_in_timeout, limits.max_sign_in_response));
  if (!answer) return make_error("could not reach the sign-in server at {}: {}", url, answer.error().message());
  if (answer->body_too_large) return Error("the sign-in response was too large");
  return decode_sign_in_reply(answer->status, answer->body, url);
}

SignInOutcome decode_sign_in_reply(long status, std::string_view body, const std::string& url) {
  // Parsed before the status is looked at: an error page that is not JSON
  // reads the same as a malformed success.
  auto reply = parse_json_strict(body);
  if (!reply) return make_error("invalid sign-in server response (HTTP {} from {})", status, url);
  if (status >= 200 && status <= 299) return std::move(*reply);

  EnrollmentRejected rejected = rejection(*reply, status, url);
  if (status == 401) {
    if (const json* flag = json_member(*reply, "need2fa"); flag && flag->is_boolean())
      rejected.need2fa = flag->get<bool>();
  }
  return rejected;
}

Result<std::string> account_session_token(const json& reply) {
  const json* token = json_member(reply, "token");
  if (token && token->is_string()) {
    const auto& text = token->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kMaxTokenBytes && std::all_of(text.begin(), text.end(), is_token_char)) {
      return text;
    }
  }
  return Error("the server did not return a valid account session");
}

json account_session_reply(const AccountOutcome& outcome) {
  if (const auto* token = std::get_if<std::string>(&outcome)) return json{{"ok", true}, {"token", *token}};
  if (const auto* rejected = std::get_if<EnrollmentRejected>(&outcome)) {
    return json{{"ok", false}, {"error", rejected->message}, {"need2fa", rejected->need2fa}};
  }
  // Only the service's own rejection reaches the app in detail.
  return json{{"ok", false}, {"error", "Could not complete sign-in. Check your connection and try again."}};
}

}  // namespace kelvo::agent
