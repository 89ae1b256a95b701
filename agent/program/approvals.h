#pragma once
// Sessions waiting for the local user's approval.
//
// Session admission puts the sending end of a one-shot under the session id
// while it waits; the UI bridge reader takes it out again and sends the
// user's answer (true = approved). Shared by reference count between the run
// command, the message handler and the bridge reader. Each operation holds
// the table's lock only for its own step, never across a wait.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/async_mutex.h"
#include "common/oneshot.h"

namespace kelvo::agent {

class PendingApprovals {
 public:
  // Puts `decision` under `session`. A sender already stored there is
  // dropped, so its waiter sees a closed channel: not approved.
  awaitable<void> insert(std::string session, OneshotSender<bool> decision) {
    auto table = co_await table_.lock();
    (*table).insert_or_assign(std::move(session), std::move(decision));
  }

  // Forgets `session` (its wait is over, whatever the outcome).
  awaitable<void> remove(std::string session) {
    auto table = co_await table_.lock();
    table->erase(session);
  }

  // Takes the entry of `session` out and sends `approved` through it; a
  // waiter that has gone is ignored. False when nobody waited under that id.
  awaitable<bool> decide(std::string session, bool approved) {
    auto table = co_await table_.lock();
    auto it = table->find(session);
    if (it == table->end()) co_return false;
    OneshotSender<bool> sender = std::move(it->second);
    table->erase(it);
    sender.send(approved);
    co_return true;
  }

 private:
  AsyncMutexOf<std::map<std::string, OneshotSender<bool>>> table_;
};

}  // namespace kelvo::agent
