// signIn: the agent's `enroll` child signs in and enrolls this PC, and hands
// back the account session, which goes into the keyring.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "app/account/account.h"
#include "app/account/account_handlers.h"
#include "app/account/enroll_reply.h"
#include "app/shell/page_reply.h"
#include "common/file_io.h"

namespace kelvo::app {
namespace {

using Clock = std::chrono::steady_clock;

struct EnrollRun {
  std::string out;
  bool out_too_long = false;
  platform::ExitStatus status;
};

std::string trim_blank(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Reads both output pipes to their ends at once, so neither can fill and
// stall the child; standard output is kept up to one byte past the limit.
Result<void> drain(platform::Fd out, platform::Fd err, EnrollRun& run, Clock::time_point deadline) {
  char buffer[8192];
  while (out || err) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    const int ready = ::poll(fds, n, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Error(os_error_text(errno));
    if (ready == 0) return Error("the agent did not finish in time");
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      platform::Fd& fd = fds[i].fd == out.get() ? out : err;
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return Error(os_error_text(errno));
      if (got == 0) {
        fd.reset();
        continue;
      }
      if (&fd == &out) {
        const std::size_t room = kMaxEnrollOutput + 1 - std::min(run.out.size(), kMaxEnrollOutput + 1);
        run.out.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        if (run.out.size() > kMaxEnrollOutput) run.out_too_long = true;
      }
    }
  }
  return success();
}

// Starts the enroll child, feeds it the password (and the code) and collects
// its reply. The error is the cause of "couldn't run tq-agent: ".
Result<EnrollRun> run_enroll(const req::SignIn& request, const std::string& code, const AccountDeps& deps) {
  std::vector<std::string> argv = {deps.agent_exe.string(), "enroll",     "--server",
                                   deps.service_base_url,   "--email",    request.email,
                                   "--name",                request.name, "--password-stdin",
                                   "--account-session-stdout"};
  if (!code.empty()) argv.push_back("--two-factor-stdin");
  platform::SpawnOptions options;
  options.feed_stdin = true;
  options.stdout_to = platform::ChildOutput::Pipe;
  options.stderr_to = platform::ChildOutput::Pipe;
  auto started = platform::ChildProcess::spawn(argv, options);
  if (!started) return started.error();
  platform::ChildProcess child = std::move(*started);
  const auto deadline = Clock::now() + deps.limits.enroll;

  // The secrets travel only through this pipe, never argv or a log.
  std::string lines = request.password + "\n";
  if (!code.empty()) lines += code + "\n";
  auto written = child.write_stdin(lines);
  if (!written) {
    child.kill_and_reap();
    return written.error();
  }
  child.close_stdin();

  EnrollRun run;
  if (auto drained = drain(child.take_stdout(), child.take_stderr(), run, deadline); !drained) {
    child.kill_and_reap();
    return drained.error();
  }
  auto status = child.wait_for(std::chrono::milliseconds(std::max(ms_until(deadline), 1000)));
  if (!status) {
    child.kill_and_reap();
    return Error("the agent did not exit in time");
  }
  run.status = *status;
  return run;
}

}  // namespace

nlohmann::json sign_in(const req::SignIn& request, const AccountDeps& deps) {
  if (deps.quick_support_running && deps.quick_support_running()) {
    return error_reply("stop Quick Support before signing in or changing this PC's enrollment");
  }
  const std::string code = trim_blank(request.code);
  auto run = run_enroll(request, code, deps);
  if (!run) return error_reply("couldn't run tq-agent: " + run.error().message());

  auto verdict = judge_enroll(run->out, run->out_too_long, run->status);
  if (auto* reply = std::get_if<nlohmann::json>(&verdict)) return std::move(*reply);
  const std::string& session = std::get<std::string>(verdict);

  if (auto saved = deps.account->sign_in(request.email, request.name, session); !saved) {
    return error_reply("signed in, but couldn't protect the account session: " + saved.error().message());
  }
  if (deps.tray_refresh) deps.tray_refresh();
  if (deps.start_run_child) (void)deps.start_run_child();
  return {{"ok", true}, {"status", deps.status ? deps.status() : nlohmann::json::object()}};
}

}  // namespace kelvo::app
