#include "app/quick_support/mayday_status.h"

namespace kelvo::app {

nlohmann::json mayday_status_json(const QuickSupportState& s) {
  nlohmann::json pending = nullptr;
  if (const auto& p = s.pendingApproval) {
    pending = {{"requestId", p->requestId},     {"approvalNonce", p->approvalNonce}, {"stage", p->stage},
               {"helperEmail", p->helperEmail}, {"helperVerified", p->helperVerified}, {"scopes", p->scopes},
               {"expiresAt", p->expiresAt},     {"generation", p->generation}};
  }
  return {{"running", s.running},
          {"phase", s.phase},
          {"access", s.access},
          {"code", s.code},
          {"joinUrl", s.joinUrl},
          {"qrSvg", s.qrSvg},
          {"expiresAt", s.expiresAt},
          {"message", s.message},
          {"rotating", s.rotating},
          {"stopping", s.stopping},
          {"pendingApproval", std::move(pending)},
          {"activeHelper", s.activeHelper},
          {"activeHelperVerified", s.activeHelperVerified},
          {"activeScopes", s.activeScopes}};
}

nlohmann::json mayday_status_reply(const QuickSupportState& copy) {
  return {{"ok", true}, {"status", mayday_status_json(copy)}};
}

}  // namespace kelvo::app
