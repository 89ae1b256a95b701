#include "agent/program/agent_main.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/build_info.h"
#include "agent/program/args.h"
#include "agent/base/commands.h"
#include "agent/program/logging.h"
#include "common/log_setup.h"

namespace kelvo::agent {
namespace {

constexpr std::string_view kUsage =
    "unknown command '{}'. use: run | mayday | enroll | remote-claim-request | remote-claim-complete | "
    "host-check | host-prepare | update\n";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::optional<std::string_view> arg_at(const std::vector<std::string>& args, size_t index) {
  if (index < args.size()) return args[index];
  return std::nullopt;
}

}  // namespace

std::string version_line() {
  std::string version = app_version();
  return fmt::format("tq-agent {} (build {}, commit {})", version.empty() ? "unknown" : version, app_build(),
                     build::kCommit);
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  log::flush();
#if defined(KELVO_EXIT_THROUGH_ATEXIT)
  // Leak-checked builds: LeakSanitizer looks for leaks from an exit handler.
  std::exit(status);
#else
  // Threads that never end (the clipboard owner, a capture worker left
  // stuck) may still run: static destructors must not run under them.
  std::_Exit(status);
#endif
}

awaitable<Result<void>> agent_main(std::vector<std::string> args) {
  // Commands that run before logging print nothing but their own output.
  if (args.size() >= 2) {
    const std::string& command = args[1];
    if (command == "-V" || command == "version" || command == "--version") {
      write_to(stdout, version_line() + "\n");
      co_return success();
    }
    if (command == "setres") exit_process(1);
    if (command == "mfprobe") {
      std::optional<std::pair<uint32_t, uint32_t>> size;
      auto width = parse_u32_arg(arg_at(args, 2));
      auto height = parse_u32_arg(arg_at(args, 3));
      if (width && height) size.emplace(*width, *height);
      exit_process(command_mfprobe(size));
    }
    if (command == "netcheck") exit_process(command_netcheck());
    if (command == "enroll" && has_account_session_arg(args)) co_return co_await command_enroll(args);
    if (command == "fleet") {
      // Before logging: standard output carries the operation's value alone.
      // The operation is "stats" when absent; parameters that are absent or
      // not JSON become an empty object.
      std::string op = args.size() >= 3 ? args[2] : "stats";
      nlohmann::json params = parse_json_arg(arg_at(args, 3)).value_or(nlohmann::json::object());
      co_return co_await command_fleet(op, std::move(params));
    }
  }

  init_logging();
  const std::string command = args.size() >= 2 ? args[1] : "run";

  if (command == "run") co_return co_await command_run();
  if (command == "mayday" || command == "sos") co_return co_await command_mayday(args);
  if (command == "enroll") co_return co_await command_enroll(args);
  if (command == "remote-claim-request") co_return co_await command_remote_claim_request(args);
  if (command == "remote-claim-complete") co_return co_await command_remote_claim_complete(args);
  if (command == "selftest") co_return co_await command_selftest();
  if (command == "displays") {
    print_displays();
    co_return success();
  }
  if (command == "screenview") co_return success();
  if (command == "stream-test") {
    uint64_t first = parse_count_arg(arg_at(args, 2)).value_or(6);
    uint64_t second = parse_count_arg(arg_at(args, 3)).value_or(0);
    co_await command_stream_test(first, second);
    co_return success();
  }

  write_to(stderr, fmt::format(fmt::runtime(kUsage), command));
  exit_process(2);
}

}  // namespace kelvo::agent
