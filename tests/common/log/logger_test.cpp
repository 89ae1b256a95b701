// The process-wide logger, one forked child per case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/log_setup.h"
#include "run_in_child.h"
#include "temp_dir.h"
#include "tests/common/scratch.h"

namespace kelvo::log {
namespace {

using kelvo::testing::run_in_child;
using kelvo::testing::TempDir;

using test_support::slurp;

// The lines without their time stamps (the first 28 characters).
std::vector<std::string> untimed_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 28 ? line.substr(28) : line);
  return lines;
}

TEST(Logger, SilentUntilConfiguredThenBothSinksCarryTheSameLines) {
  const std::string kClipped = std::string(512, 'p') + "\u2026 (100000 bytes)";
  TempDir dir;
  const auto file = dir.path() / "logs" / "agent.log";
  auto run = run_in_child([&] {
    if (enabled(Level::Error, "tq_agent")) throw 1;
    LOG_ERROR("tq_agent", "before set-up");
    write(Level::Error, "tq_agent", "direct, before set-up");
    log_panic("early.cpp:1", "early panic");  // standard error only

    if (!configure({Filter::parse("tq_agent=info"), file})) throw 2;
    LOG_INFO("tq_agent::capture", "monitor {}: {}", 0, "ready");
    LOG_DEBUG("tq_agent", "not at debug");
    LOG_ERROR("other", "not covered");
    log_panic("task.cpp:7", "it broke");
    log_panic("task.cpp:8", std::string(100'000, 'p'));  // an exception quoting outside text
    if (configure({Filter::parse("trace"), std::nullopt})) throw 3;  // only once
    LOG_DEBUG("tq_agent", "still not at debug");
    flush();
  });
  ASSERT_TRUE(run.exited_ok()) << run.status << run.err;
  EXPECT_EQ(untimed_lines(run.out), (std::vector<std::string>{
                                        " INFO tq_agent::capture: monitor 0: ready",
                                        "ERROR tq_agent: PANIC at task.cpp:7: it broke",
                                        "ERROR tq_agent: PANIC at task.cpp:8: " + kClipped,
                                    }));
  EXPECT_EQ(slurp(file), run.out);
  EXPECT_EQ(run.err, "early panic\nit broke\n" + kClipped + "\n");
}

// Lines far longer than a pipe's atomic write, from several threads at once,
// next to bridge lines: none may be torn or mixed with another.
TEST(Logger, LinesOfManyThreadsNeverInterleave) {
  TempDir dir;
  const auto file = dir.path() / "agent.log";
  constexpr int kThreads = 4, kLines = 100;
  auto run = run_in_child([&] {
    if (!configure({Filter::parse("info"), file})) throw 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string body(20'000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          if (t == 0) write_stdout_line("TQ_BRIDGE " + body);
          LOG_INFO("t", "{} {}", t, body);
        }
      });
    }
    for (auto& th : threads) th.join();
    flush(std::chrono::seconds(10));
  });
  ASSERT_TRUE(run.exited_ok()) << run.status;
  const auto check = [](const std::string& text, int expected_lines) {
    int count = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++count) {
      const bool bridge = line.starts_with("TQ_BRIDGE ");
      const std::string body = bridge ? line.substr(10) : line.substr(line.find(": ") + 4);
      ASSERT_EQ(body.size(), 20'000u) << line.substr(0, 40);
      ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line.substr(0, 40);
      if (!bridge) {
        ASSERT_EQ(line[line.find(": ") + 2] - '0', body[0] - 'a') << line.substr(0, 40);
      }
    }
    EXPECT_EQ(count, expected_lines);
  };
  check(run.out, kThreads * kLines + kLines);
  check(slurp(file), kThreads * kLines);
}

TEST(Logger, StandardOutputWorksWhenTheFileCannotBeOpened) {
  TempDir dir;
  auto run = run_in_child([&] {
    auto configured = configure({Filter::parse("info"), dir.path()});  // a folder, not a file
    if (configured) throw 1;
    LOG_INFO("x", "still here");
  });
  ASSERT_TRUE(run.exited_ok()) << run.status;
  EXPECT_EQ(untimed_lines(run.out), std::vector<std::string>{" INFO x: still here"});
}

}  // namespace
}  // namespace kelvo::log
