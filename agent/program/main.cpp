// The tq-agent program entry: DPI awareness, the runtime, the dispatcher.

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/program/agent_main.h"
#include "agent/files/archive.h"
#include "common/asio.h"
#include "common/env.h"
#include "common/log_setup.h"
#include "platform/dpi.h"

namespace {

void print_error(const kelvo::Error& error) {
  std::string text = "Error: " + error.chain() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Every thread that allocates would otherwise get an arena of its own, and
// each arena keeps what it freed: with many runtime and pool threads the
// process grows far past what it uses. A value set in the environment wins.
void cap_malloc_arenas() {
  if (!kelvo::env_var("MALLOC_ARENA_MAX") && !kelvo::env_var("GLIBC_TUNABLES")) (void)::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::log::ignore_sigpipe();
  cap_malloc_arenas();
  kelvo::agent::sweep_download_archives();

  // Input mapping across monitors relies on physical pixel coordinates.
  auto dpi = kelvo::platform::create_dpi_awareness();
  if (auto aware = kelvo::platform::require_per_monitor_v2(*dpi); !aware) {
    print_error(aware.error());
    return 1;
  }

  std::vector<std::string> args(argv, argv + argc);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The dispatcher and the commands it awaits form one cooperative unit: a
  // strand, so their waits may race each other safely.
  std::future<kelvo::Result<void>> outcome =
      asio::co_spawn(asio::make_strand(io), kelvo::agent::agent_main(std::move(args)), asio::use_future);

  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });

  int status = 0;
  try {
    if (auto result = outcome.get(); !result) {
      print_error(result.error());
      status = 1;
    }
  } catch (const std::exception& e) {
    // An exception that escaped the dispatcher is a failure of the command.
    print_error(kelvo::Error(e.what()));
    status = 1;
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  kelvo::agent::exit_process(status);
}
