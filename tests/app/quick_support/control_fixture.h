#pragma once
// A MaydayChild whose "child" is a plain program, so the tests read back the
// exact bytes each command writes to its standard input.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/quick_support/mayday_child.h"
#include "tests/app/quick_support/bridge_lines.h"

namespace kelvo::test {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    app::QuickSupportConfig config;
    config.service_base_url = kBase;
    config.signaling_url = "wss://kelvo.test/ws";
    config.now_ms = [this] { return now_; };
    child_ = std::make_unique<app::MaydayChild>(config, app::RunChildSeam{}, nullptr);
  }

  // `cat` echoes what it is given; other programs stand in for a child
  // that misbehaves.
  void attach(std::vector<std::string> argv = {"cat"}) {
    platform::SpawnOptions options;
    options.feed_stdin = true;
    options.stdout_to = platform::ChildOutput::Pipe;
    auto spawned = platform::ChildProcess::spawn(argv, options);
    ASSERT_TRUE(spawned) << spawned.error().message();
    echo_ = spawned->take_stdout();
    child_->stdinPipe = spawned->take_stdin();
    child_->process = std::move(*spawned);
  }

  // Waits until the attached child has closed its standard input.
  void wait_input_closed() {
    const std::string fd0 = "/proc/" + std::to_string(child_->process->pid()) + "/fd/0";
    for (int i = 0; i < 500 && ::access(fd0.c_str(), F_OK) == 0; ++i) ::usleep(10'000);
  }

  // Runs these lines on the record (of a child of generation 3 from the first call).
  void lines(const std::string& access, const std::vector<std::string>& list) {
    std::lock_guard guard(child_->state->mutex);
    auto& s = child_->state->record;
    if (s.generation == 0) {
      s.phase = "starting";
      s.access = access;
      s.generation = 3;
      s.running = true;
    }
    for (const auto& line : list) app::run_mayday_bridge(s, line, child_->bridge_context());
  }

  app::QuickSupportState record() {
    std::lock_guard guard(child_->state->mutex);
    return child_->state->record;
  }

  // Every byte the child echoed until it has been quiet for a moment.
  std::string written() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{echo_.get(), POLLIN, 0};
      if (::poll(&p, 1, 150) <= 0) return out;
      const ssize_t n = ::read(echo_.get(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::uint64_t now_ = kNow;
  std::unique_ptr<app::MaydayChild> child_;
  platform::Fd echo_;
};

}  // namespace kelvo::test
