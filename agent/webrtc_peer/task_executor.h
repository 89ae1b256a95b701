#pragma once
// Where a session's peer connection (its own strand is made over this) and
// its long-running tasks (the video forwarders, the control senders) run: on
// the runtime's own executor, not on a strand the caller happens to be on
// (the signaling message pump is one), so they neither wait behind the pump
// nor hold it up, and several sessions run in parallel.

#include "common/asio.h"

namespace kelvo::agent {

inline asio::any_io_executor task_executor(asio::any_io_executor executor) {
  for (;;) {
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      asio::any_io_executor inner = strand->get_inner_executor();
      executor = std::move(inner);
    } else if (auto* io_strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = io_strand->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace kelvo::agent
