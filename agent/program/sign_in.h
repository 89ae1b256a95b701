#pragma once
// The account sign-in exchange with the service and the pieces of its answer
// that `enroll` reads.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "agent/program/service_url.h"
#include "common/result.h"

namespace kelvo::agent {

// The service answered with a status outside 200..299. Its display text is
// `message` alone; `terminal_message` adds the status and the address for a
// person at a terminal, and never reaches the app's reply.
struct EnrollmentRejected {
  std::string message;
  bool need2fa = false;
  std::string terminal_message;
};

// The reply's JSON value, a rejection, or any other failure.
using SignInOutcome = std::variant<nlohmann::json, EnrollmentRejected, Error>;

// POSTs the serialised body to the sign-in URL (blocking; bounded by
// limits.sign_in_timeout and limits.max_sign_in_response). Transport failures
// read "could not reach the sign-in server", then the address and the cause.
SignInOutcome sign_in_exchange(const std::string& url, const std::string& body, const AccountServiceLimits& limits);

// The service's answer once received: its JSON value for a 2xx status, a
// rejection for any other, an error when the body is not JSON.
SignInOutcome decode_sign_in_reply(long status, std::string_view body, const std::string& url);

// The reply's `token`: 1 to 2,560 bytes of ASCII letters, digits, "-", "."
// and "_".
Result<std::string> account_session_token(const nlohmann::json& reply);

// The outcome of an account-mode enrollment: the account session token, a
// rejection or another error.
using AccountOutcome = std::variant<std::string, EnrollmentRejected, Error>;

// The one line the desktop app reads: {"ok":true,"token":...},
// {"error":...,"need2fa":...,"ok":false} for a rejection, or the generic
// failure text without need2fa for anything else.
nlohmann::json account_session_reply(const AccountOutcome& outcome);

// Text checks on service strings (valid UTF-8): empty after trimming Unicode
// white space, and holding a control character (C0, DEL, C1).
bool is_blank_text(std::string_view text);
bool has_control_character(std::string_view text);

// The member `name` of an object, or nullptr (also when `value` is no object).
const nlohmann::json* json_member(const nlohmann::json& value, const char* name);

}  // namespace kelvo::agent
