#pragma once
// A MaydayIo that records what the core does, with a virtual clock and
// scripted send failures, and bridge lines collected in order.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent/mayday/core.h"
#include "tests/support/runtime/test_runtime.h"

namespace kelvo::agent::test {

class FakeIo final : public MaydayIo {
 public:
  awaitable<Result<void>> send(nlohmann::json message) override {
    sent.push_back(message);
    if (!fail_sends.empty() && fail_sends.front()) {
      fail_sends.pop_front();
      co_return make_error("connection reset");
    }
    if (!fail_sends.empty()) fail_sends.pop_front();
    co_return success();
  }
  awaitable<void> send_bye(std::string session) override {
    byes.push_back(session);
    co_return;
  }
  awaitable<void> handle(ServerMessage message, SessionTable& sessions) override {
    handled.push_back(message);
    if (auto* incoming = std::get_if<Incoming>(&message); incoming && admit) sessions.emplace(incoming->session, nullptr);
    if (auto* gone = std::get_if<PeerGone>(&message)) sessions.erase(gone->session);
    co_return;
  }
  void close_all_sessions(SessionTable& sessions) override {
    ++drains;
    sessions.clear();
  }
  awaitable<bool> await_close_tasks(std::chrono::milliseconds limit) override {
    close_waits.push_back(limit);
    co_return true;
  }
  uint64_t now_unix_ms() override { return wall_ms; }
  std::chrono::steady_clock::time_point steady_now() override { return steady; }

  std::vector<nlohmann::json> sent;
  std::deque<bool> fail_sends;  // per send, in order: true fails it
  std::vector<std::string> byes;
  std::vector<ServerMessage> handled;
  bool admit = true;
  int drains = 0;
  std::vector<std::chrono::milliseconds> close_waits;
  uint64_t wall_ms = 1'000'000;
  std::chrono::steady_clock::time_point steady{};
};

// Bridge lines as the app would read them (the box lines included).
struct LineLog {
  std::vector<std::string> lines;
  bool enabled = true;
  MaydayLines writer() {
    return MaydayLines([this](std::string_view line) { lines.emplace_back(line); }, [this] { return enabled; });
  }
  // The payload lines with this tag ("TQ_MAYDAY_ERROR"), their JSON parsed.
  std::vector<nlohmann::json> payloads(std::string_view tag) const {
    std::vector<nlohmann::json> out;
    const std::string prefix = std::string(tag) + " ";
    for (const auto& line : lines) {
      if (line.starts_with(prefix)) out.push_back(nlohmann::json::parse(line.substr(prefix.size())));
    }
    return out;
  }
  // Just the tags, in order, of TQ_MAYDAY_ lines.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (line.starts_with("TQ_MAYDAY_")) out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }
};

inline const std::string kRequest = "3f2b8c1e-9a4d-4b7e-8c2f-1a2b3c4d5e6f";
inline const std::string kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kNonce = std::string(42, 'n') + "A";
inline const std::string kToken1 = std::string(42, 'a') + "w";
inline const std::string kToken2 = std::string(42, 'b') + "Q";
inline const std::string kBase = "http://127.0.0.1:9/connect/qr#v=1&t=";

inline Registered registered(std::string code = "123456", std::string scan = kToken1, uint64_t expires = 2'000'000,
                             nlohmann::json scopes = {"view", "control"}) {
  Registered r;
  r.device_id = "mayday-0e0f6c63-7d4b-4b1a-9a57-2b1f0c3d4e5f";
  r.code = code;
  r.scan_token = scan;
  r.resume_token = kToken2;
  r.expires_at = expires;
  r.join_url = kBase + scan;
  r.scopes = scopes;
  r.protocol = 4;
  return r;
}

inline MaydayApprovalRequest approval_request(std::string id = kRequest, nlohmann::json scopes = {"view", "control"},
                                              uint64_t expires = 1'500'000) {
  MaydayApprovalRequest request;
  request.request_id = id;
  request.approval_nonce = kNonce;
  request.helper = {"helper@example.com", true};
  request.scopes = scopes;
  request.expires_at = expires;
  return request;
}

inline Incoming incoming(std::string session = kSession, nlohmann::json scopes = {"view", "control"}) {
  Incoming m;
  m.session = session;
  m.request_id = kRequest;
  m.approval_nonce = kNonce;
  m.capabilities = scopes;
  m.scopes = scopes;
  return m;
}

}  // namespace kelvo::agent::test
