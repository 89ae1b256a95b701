#include "common/spawn.h"

#include <exception>
#include <string>

#include "common/log.h"

namespace kelvo {

namespace {

}  // namespace

void spawn_detached(asio::any_io_executor ex, awaitable<void> task, std::string_view what) {
  asio::co_spawn(std::move(ex), std::move(task), [what = std::string(what)](std::exception_ptr error) {
    if (!error) return;
    try {
      log::log_panic(what, log::describe_exception(error));
    } catch (...) {
      // Logging must not take the runtime thread down with it.
    }
  });
}

}  // namespace kelvo
