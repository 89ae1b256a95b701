// The enroll child's standard output as the app judges it with the child's
// exit: the first byte picks the exit (success, a refusal's code, a signal)
// and whether the output ran past its cap; the rest is the output.
// Checks: only a valid account session is ever stored, and a refusal passed
// to the page carries a passable text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "app/account/app_state.h"
#include "app/account/enroll_reply.h"

using namespace kelvo::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr kelvo::platform::ExitStatus kExits[] = {{0, 0}, {1, 0}, {2, 0}, {-1, 9}};
  const auto exit = kExits[data[0] & 3];
  const bool too_long = (data[0] & 4) != 0;
  const std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  const EnrollVerdict verdict = judge_enroll(out, too_long, exit);
  if (const auto* session = std::get_if<std::string>(&verdict)) {
    if (!exit.success() || too_long || !valid_account_session(*session)) abort();
  } else {
    const auto& reply = std::get<nlohmann::json>(verdict);
    const auto& error = reply.at("error").get_ref<const std::string&>();
    if (error != kInvalidSessionError && (exit.success() || !passable_agent_error(error))) abort();
  }
  return 0;
}
