#pragma once
// Ending MAYDAY sessions: the immediate local stop, the drain of the session
// table into close tasks, the bounded wait for those tasks, and the terminal
// teardown that holds MAYDAY open until every display has been restored.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/capture/encode_thread.h"
#include "agent/program/bridge.h"
#include "agent/base/fleet_services.h"
#include "agent/base/mayday_services.h"
#include "agent/base/session_table.h"
#include "agent/mayday/bridge_lines.h"
#include "agent/mayday/mayday_times.h"
#include "common/asio.h"
#include "common/async_queue.h"
#include "common/oneshot.h"

namespace kelvo::agent {

// What the drain does to the rest of the agent; an empty member takes the
// agent's own.
struct DrainServices {
  std::function<void()> end_sessions;                          // broadcast_end_session
  std::function<std::vector<RestoreTicket>()> begin_restore;   // begin_display_restore
  std::function<awaitable<void>(std::shared_ptr<PeerSession>)> close_session;  // close_peer
  std::function<void(std::string_view)> receipt_finish;        // the fleet's receipt_finish
};

// Sets the stop flag, tells every session to end and starts the display
// restore without waiting. Safe from any task or thread.
void mayday_local_stop(std::atomic<bool>& stop, const DrainServices& services);
void mayday_local_stop(std::atomic<bool>& stop);

// Owns the close-task list: the handles of session closes started by the
// drain (cancellable) and by the core's handler (its completions).
class MaydayCloser : public MaydayServices {
 public:
  MaydayCloser(asio::any_io_executor executor, DrainServices services, MaydayAccess access);

  bool scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                           const std::optional<nlohmann::json>& scopes, MaydayAccess access) override;
  void close_all_sessions(SessionTable& sessions, MaydayCloseList& close_list) override;
  void close_all_sessions(SessionTable& sessions) { close_all_sessions(sessions, *close_list_); }

  // True when nothing unfinished is left within `limit`; unfinished tasks stay.
  awaitable<bool> await_close_tasks(std::chrono::milliseconds limit, std::chrono::milliseconds poll);
  void cancel_remaining();

  std::shared_ptr<MaydayCloseList> close_list() const { return close_list_; }
  const DrainServices& services() const { return services_; }

 private:
  asio::any_io_executor executor_;
  DrainServices services_;
  std::shared_ptr<MaydayCloseList> close_list_ = std::make_shared<MaydayCloseList>();
  std::vector<std::function<void()>> cancels_;
};

// Returns only once every monitor pipeline has acknowledged a restore request;
// then writes REVOKED. Attempts are not limited.
awaitable<void> mayday_teardown(SessionTable& sessions, MaydayCloser& closer, const MaydayLines& lines,
                                const MaydayTimes& times);

// Waits for the parent watchdog's signal, then stops locally and queues Revoke.
awaitable<void> run_parent_exit_task(SignalReceiver shutdown, QueueSender<MaydayControl> commands,
                                     std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kelvo::agent
