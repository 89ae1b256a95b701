#pragma once
// MaydayIo on the real agent: the connection's writer, the agent core's
// message handler in MAYDAY mode and the session closer.

#include <atomic>
#include <memory>

#include "agent/program/approvals.h"
#include "agent/program/message_handler.h"
#include "agent/base/signaling.h"
#include "agent/mayday/core.h"
#include "agent/mayday/drain.h"

namespace kelvo::agent {

class ConnectionIo final : public MaydayIo {
 public:
  struct Parts {
    std::shared_ptr<MaydayCloser> closer;
    std::shared_ptr<PendingApprovals> pending_approvals;
    std::shared_ptr<ApprovalState> approval;
    std::shared_ptr<FleetServices> fleet;
    std::shared_ptr<SessionHooks> hooks;
    std::shared_ptr<std::atomic<bool>> stop;
    asio::any_io_executor runtime;
    MaydayTimes times;
  };
  explicit ConnectionIo(Parts parts) : parts_(std::move(parts)) {}

  void set_writer(SignalingWriter writer) { writer_ = std::move(writer); }
  void set_stop(std::shared_ptr<std::atomic<bool>> stop) { parts_.stop = std::move(stop); }

  awaitable<Result<void>> send(nlohmann::json message) override;
  awaitable<void> send_bye(std::string session) override;
  awaitable<void> handle(ServerMessage message, SessionTable& sessions) override;
  void close_all_sessions(SessionTable& sessions) override;
  awaitable<bool> await_close_tasks(std::chrono::milliseconds limit) override;
  uint64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point steady_now() override;

 private:
  Parts parts_;
  SignalingWriter writer_;
};

}  // namespace kelvo::agent
