#include "agent/program/logging.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "agent/build_info.h"
#include "agent/program/args.h"
#include "common/env.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "platform/paths.h"

namespace kelvo::agent {
namespace {

void note(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void set_up_logging() {
  log::ignore_sigpipe();

  std::vector<std::string> notes;
  log::Config config;
  config.filter = log::Filter::parse(log_filter_text(), &notes);
  for (const auto& text : notes) note(text);

  const auto dir = platform::agent_data_dir();
  (void)log::create_private_directories(dir);  // the file's own open reports what matters
  config.file = dir / "agent.log";

  if (auto configured = log::configure(std::move(config)); !configured) note(configured.error().message());
  log::install_terminate_handler();
  LOG_INFO("tq_agent", "{}", start_banner());
}

}  // namespace

std::string log_filter_text() {
  if (auto text = env_var("TQ_LOG")) return *text;
  return kDefaultLogFilter;
}

std::string start_banner() {
  std::string version = app_version();
  return fmt::format("=== tq-agent {} (build {}, commit {}) starting (pid {}) ===",
                     version.empty() ? "version unknown" : version, app_build(), build::kCommit, ::getpid());
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, set_up_logging);
}

}  // namespace kelvo::agent
