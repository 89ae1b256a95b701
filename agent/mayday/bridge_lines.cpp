#include "agent/mayday/bridge_lines.h"

#include <cstdlib>

#include "common/json.h"
#include "common/log.h"

namespace kelvo::agent {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

const char* stage_name(MaydayStage stage) { return stage == MaydayStage::View ? "view" : "control"; }

bool ui_bridge_enabled() {
  const char* value = std::getenv("TQ_UI_BRIDGE");
  return value != nullptr && std::string_view(value) == "1";
}

MaydayLines::MaydayLines() : MaydayLines([](std::string_view line) { log::write_stdout_line(line); }, ui_bridge_enabled) {}

MaydayLines::MaydayLines(Sink sink, std::function<bool()> enabled)
    : sink_(std::move(sink)), enabled_(std::move(enabled)) {}

void MaydayLines::payload_line(std::string_view tag, const nlohmann::json& payload) const {
  if (!enabled_()) return;
  std::string line(tag);
  line += ' ';
  line += to_wire(payload);
  sink_(line);
}

void MaydayLines::bare_line(std::string_view tag) const {
  if (enabled_()) sink_(tag);
}

void MaydayLines::invite(const MaydayRegistration& registration) const {
  // For a person at the console, bridge or not; the app ignores it.
  const std::string rule = repeat("\u2500", 37);
  sink_("\n  \u250c" + rule + "\u2510");
  sink_("  \u2502  Your support code:  " + registration.code + "          \u2502");
  sink_("  \u2502  Give this to your helper to connect. \u2502");
  sink_("  \u2514" + rule + "\u2518\n");
  payload_line("TQ_MAYDAY_INVITE", {{"code", registration.code},
                                    {"expiresAt", registration.expires_at},
                                    {"joinUrl", registration.join_url},
                                    {"scopes", scopes_json(registration.scopes)}});
}

void MaydayLines::approval(std::string_view request_id, std::string_view nonce, std::string_view email, bool verified,
                           const ScopeList& scopes, uint64_t expires_at, MaydayStage stage) const {
  payload_line("TQ_MAYDAY_APPROVAL", {{"approvalNonce", nonce},
                                      {"expiresAt", expires_at},
                                      {"helper", {{"email", email}, {"verified", verified}}},
                                      {"requestId", request_id},
                                      {"scopes", scopes_json(scopes)},
                                      {"stage", stage_name(stage)}});
}

void MaydayLines::active(std::string_view session, std::string_view request_id, const ScopeList& scopes) const {
  payload_line("TQ_MAYDAY_ACTIVE", {{"requestId", request_id}, {"scopes", scopes_json(scopes)}, {"session", session}});
}

void MaydayLines::cancelled(std::string_view request_id, std::string_view nonce, std::string_view code,
                            std::string_view reason) const {
  payload_line("TQ_MAYDAY_CANCELLED",
               {{"approvalNonce", nonce}, {"code", code}, {"reason", reason}, {"requestId", request_id}});
}

void MaydayLines::ended(std::string_view session, std::string_view reason) const {
  payload_line("TQ_MAYDAY_ENDED", {{"reason", reason}, {"session", session}});
}

void MaydayLines::error(std::optional<std::string_view> code, std::string_view message,
                        std::optional<uint64_t> retry_after, bool invite_active) const {
  nlohmann::json payload = {{"inviteActive", invite_active}, {"message", message}};
  if (code) payload["code"] = *code;
  if (retry_after) payload["retryAfter"] = *retry_after;
  payload_line("TQ_MAYDAY_ERROR", payload);
}

void MaydayLines::reconnecting() const { bare_line("TQ_MAYDAY_RECONNECTING"); }

void MaydayLines::revoked() const { bare_line("TQ_MAYDAY_REVOKED"); }

}  // namespace kelvo::agent
