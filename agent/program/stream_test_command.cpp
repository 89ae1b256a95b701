// The stream-test command: the video pipeline's self-test on the blocking
// pool. Its outcome is the report it prints; the command itself succeeds.

#include "agent/capture/stream_test.h"
#include "agent/base/commands.h"
#include "common/blocking.h"

namespace kelvo::agent {

awaitable<Result<void>> command_stream_test(uint64_t first, uint64_t second) {
  auto run = [first, second] { stream_self_test(first, second); };
  co_await run_blocking(std::move(run));
  co_return success();
}

}  // namespace kelvo::agent
