// Service messages as the signaling reader takes them: strict JSON, then the
// message decoder, then the parts later stages read (signal payloads and
// MAYDAY registrations and approval requests).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "agent/base/server_message.h"
#include "agent/mayday/approvals.h"
#include "agent/mayday/invitation.h"
#include "common/json.h"

using namespace kelvo;
using namespace kelvo::agent;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<nlohmann::json> document = parse_json_strict(text, 64);
  if (!document) return 0;
  const ServerMessage message = decode_server_message(*document);
  if (const auto* signal = std::get_if<Signal>(&message)) {
    (void)decode_signal_payload(signal->data);
  } else if (const auto* registered = std::get_if<Registered>(&message)) {
    for (const MaydayAccess access : {MaydayAccess::View, MaydayAccess::Control}) {
      (void)validate_mayday_registration(*registered, 1'700'000'000'000, "https://example.test/j", access);
    }
  } else if (const auto* request = std::get_if<MaydayApprovalRequest>(&message)) {
    for (const MaydayAccess access : {MaydayAccess::View, MaydayAccess::Control}) {
      (void)validate_approval_request(*request, 2'000'000'000'000, access, 1'700'000'000'000);
    }
  }
  (void)decode_signal_payload(*document);
  return 0;
}
