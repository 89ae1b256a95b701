// The account service's answer to a sign-in as enroll reads it: the HTTP
// status (the first byte picks one) and the body, then the session token,
// the device id and key, and the one line the app is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agent/program/sign_in.h"
#include "common/json.h"

using namespace kelvo;
using namespace kelvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr long kStatuses[] = {200, 201, 401, 403, 404, 429, 500, 302};
  const long status = kStatuses[data[0] % 8];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  SignInOutcome outcome = decode_sign_in_reply(status, body, "https://example.test/api/app/login");
  AccountOutcome account = Error("no reply");
  if (auto* reply = std::get_if<nlohmann::json>(&outcome)) {
    if (auto token = account_session_token(*reply)) account = std::move(*token);
    for (const char* name : {"deviceId", "key"}) {
      const nlohmann::json* value = json_member(*reply, name);
      if (value && value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        (void)is_blank_text(text);
        (void)has_control_character(text);
      }
    }
  } else if (auto* rejected = std::get_if<EnrollmentRejected>(&outcome)) {
    account = std::move(*rejected);
  }
  (void)to_wire(account_session_reply(account));
  return 0;
}
