#pragma once
// The lines MAYDAY writes for the desktop app on standard output: the eight
// TQ_MAYDAY_ lines (only with TQ_UI_BRIDGE exactly "1") and the support-code
// box for a person at the console (always). Each line is one write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mayday/invitation.h"

namespace kelvo::agent {

enum class MaydayStage { View, Control };
const char* stage_name(MaydayStage stage);  // "view", "control"

// TQ_UI_BRIDGE present and exactly "1"; read afresh on every call.
bool ui_bridge_enabled();

class MaydayLines {
 public:
  // Writes one whole line; the sink adds the line feed (one write).
  using Sink = std::function<void(std::string_view)>;
  // Standard output and the environment switch.
  MaydayLines();
  MaydayLines(Sink sink, std::function<bool()> enabled);

  void invite(const MaydayRegistration& registration) const;
  void approval(std::string_view request_id, std::string_view nonce, std::string_view email, bool verified,
                const ScopeList& scopes, uint64_t expires_at, MaydayStage stage) const;
  void active(std::string_view session, std::string_view request_id, const ScopeList& scopes) const;
  void cancelled(std::string_view request_id, std::string_view nonce, std::string_view code,
                 std::string_view reason) const;
  void ended(std::string_view session, std::string_view reason) const;
  void error(std::optional<std::string_view> code, std::string_view message, std::optional<uint64_t> retry_after,
             bool invite_active) const;
  void reconnecting() const;
  void revoked() const;

 private:
  void payload_line(std::string_view tag, const nlohmann::json& payload) const;
  void bare_line(std::string_view tag) const;
  Sink sink_;
  std::function<bool()> enabled_;
};

}  // namespace kelvo::agent
