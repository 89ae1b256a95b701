#pragma once
// Where work that must not share its caller's strand runs: on the runtime's
// own executor, not on a strand the caller happens to be on (the signaling
// message pump is one). A session's peer connection and the signaling
// connection make their own strands over it, and a session's long-running
// tasks (the video forwarders, the control senders) run on it, so none of
// them waits behind the pump or holds it up.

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
