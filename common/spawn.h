#pragma once
// Detached tasks: started and never joined. Whatever escapes the task is
// logged as a panic of that task and goes no further.

#include <string_view>

#include "common/asio.h"

namespace kelvo {

// `what` names the task in the panic line ("PANIC at {what}: ...").
void spawn_detached(asio::any_io_executor ex, awaitable<void> task, std::string_view what);

}  // namespace kelvo
