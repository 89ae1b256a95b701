// The idempotency store: bounds, replay and conflict, damaged records, the
// purge, crashes at every step, and racing threads and processes.

#include "agent/fleet/idempotency.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <thread>

#include "common/file_io.h"
#include "tests/common/scratch.h"

namespace kelvo::agent::fleet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScratchDir;
using namespace std::chrono_literals;

const json kUncertain = json::parse(
    R"({"error":"this request already ran; its final result is unavailable","completionUncertain":true})");
const json kKeyRequired = json::parse(R"({"error":"idempotencyKey is required for remote side effects"})");

size_t file_count(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A side effect that counts its runs in a file, so separate processes and
// crashed children are counted too.
class Counter {
 public:
  explicit Counter(fs::path path) : path_(std::move(path)) {}
  int runs() const {
    std::ifstream in(path_);
    int n = 0;
    in >> n;
    return n;
  }
  json run() const {
    const int n = runs() + 1;
    std::ofstream(path_, std::ios::trunc) << n;
    return json{{"ran", n}};
  }
  // Runs, then holds until `released`, so that the other callers on its key
  // come while the work still runs. A ceiling only ends a hung test.
  json run_until(const std::function<bool()>& released) const {
    json ran = run();
    for (int waited = 0; !released() && waited < 60000; waited += 5) std::this_thread::sleep_for(5ms);
    return ran;
  }

 private:
  fs::path path_;
};

class Store : public ::testing::Test {
 protected:
  IdempotencyStore store(std::string device = "dev-1") const {
    IdempotencyStore s;
    s.folder = receipts_;
    s.device_part = [device] { return device; };
    return s;
  }
  json call(const json& args, std::string_view op = "exec", std::string device = "dev-1") {
    return run_idempotent(store(std::move(device)), op, args, [this] { return counter_.run(); });
  }

  ScratchDir scratch_;
  fs::path receipts_ = scratch_ / "data" / "side-effect-receipts";
  Counter counter_{scratch_ / "counter"};
};

TEST_F(Store, KeyBoundsRefuseWithoutTouchingTheFolder) {
  const std::string k160(160, 'k');
  struct Case {
    json args;
    bool accepted;
  };
  const Case cases[] = {
      {{{"idempotencyKey", k160}}, true},
      {{{"idempotencyKey", "a"}, {"_idempotencyNamespace", std::string(256, 'n')}}, true},
      {{{"idempotencyKey", k160 + "k"}}, false},
      {{{"idempotencyKey", ""}}, false},
      {{{"idempotencyKey", 5}}, false},
      {json::object(), false},
      {json::array(), false},
      {nullptr, false},
      {{{"idempotencyKey", std::string("a\0b", 3)}}, false},
      {{{"idempotencyKey", "a"}, {"_idempotencyNamespace", std::string("n\0s", 3)}}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(receipts_);
    const json value = call(c.args);
    if (c.accepted) {
      EXPECT_EQ(value, json({{"ran", counter_.runs()}})) << c.args.dump();
      EXPECT_EQ(file_count(receipts_), 2u);
    } else {
      EXPECT_EQ(value, kKeyRequired) << c.args.dump();
      EXPECT_FALSE(fs::exists(receipts_)) << c.args.dump();
    }
  }
  // A refusal runs no purge either: an expired record stays.
  fs::create_directories(receipts_);
  const fs::path old = receipts_ / "old.result";
  std::ofstream(old) << "{}";
  const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  EXPECT_EQ(call({{"idempotencyKey", ""}}), kKeyRequired);
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(Store, RecordsArePrivateAndCompact) {
  EXPECT_EQ(call({{"idempotencyKey", "k"}, {"cmd", "x"}}), json({{"ran", 1}}));
  EXPECT_EQ(fs::status(receipts_).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string id = idempotency_request_id("dev-1", "legacy-server", "k");
  for (const char* suffix : {".pending", ".result"}) {
    const fs::path file = receipts_ / (id + suffix);
    ASSERT_TRUE(fs::exists(file)) << suffix;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  auto result = read_file(receipts_ / (id + ".result"), 1 << 20);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, R"({"binding":{"op":"exec","requestSha256":")" +
                         idempotency_binding("exec", {{"cmd", "x"}})["requestSha256"].get<std::string>() +
                         R"(","schema":2},"value":{"ran":1}})");
  auto pending = read_file(receipts_ / (id + ".pending"), 1 << 20);
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->starts_with(R"({"at":)"));
  EXPECT_EQ(file_count(receipts_), 2u) << "no temporary file is left";
}

TEST_F(Store, ReplayAndConflictMatrix) {
  enum Expect { Replay, Conflict, Fresh };
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::string second_op = "exec";
    std::string second_device = "dev-1";
    Expect expect;
  };
  const std::string long_ns(257, 'n');
  const Case cases[] = {
      {"same request, other order and spacing", R"({"idempotencyKey":"k","a":1,"b":[1,2]})",
       R"({ "b" : [1, 2], "a" : 1, "idempotencyKey" : "k" })", "exec", "dev-1", Replay},
      {"other arguments", R"({"idempotencyKey":"k","a":1})", R"({"idempotencyKey":"k","a":2})", "exec", "dev-1",
       Conflict},
      {"other operation", R"({"idempotencyKey":"k","a":1})", R"({"idempotencyKey":"k","a":1})", "kill", "dev-1",
       Conflict},
      {"1 against 1.0", R"({"idempotencyKey":"k","a":1})", R"({"idempotencyKey":"k","a":1.0})", "exec", "dev-1",
       Conflict},
      {"other namespace", R"({"idempotencyKey":"k","_idempotencyNamespace":"x"})",
       R"({"idempotencyKey":"k","_idempotencyNamespace":"y"})", "exec", "dev-1", Fresh},
      {"other device", R"({"idempotencyKey":"k"})", R"({"idempotencyKey":"k"})", "exec", "dev-2", Fresh},
      {"too long a namespace is the legacy one", R"({"idempotencyKey":"k"})", nullptr, "exec", "dev-1", Replay},
      {"empty namespace is the legacy one", R"({"idempotencyKey":"k","_idempotencyNamespace":"legacy-server"})",
       R"({"idempotencyKey":"k","_idempotencyNamespace":""})", "exec", "dev-1", Replay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(receipts_);
    fs::remove(scratch_ / "counter");
    const json first = json::parse(c.first);
    const json second =
        c.second ? json::parse(c.second) : json{{"idempotencyKey", "k"}, {"_idempotencyNamespace", long_ns}};
    const json stored = call(first);
    EXPECT_EQ(stored, json({{"ran", 1}}));
    const json again = call(second, c.second_op, c.second_device);
    switch (c.expect) {
      case Replay:
        EXPECT_EQ(again, stored);
        EXPECT_EQ(counter_.runs(), 1);
        break;
      case Conflict:
        EXPECT_EQ(again, idempotency_conflict_value());
        EXPECT_EQ(again["idempotencyConflict"], true);
        EXPECT_EQ(counter_.runs(), 1);
        break;
      case Fresh:
        EXPECT_EQ(again, json({{"ran", 2}}));
        break;
    }
  }
}

TEST_F(Store, AnErrorValueOfTheWorkIsStoredAndReplayed) {
  int runs = 0;
  auto work = [&] {
    ++runs;
    return json{{"error", "text is required"}};
  };
  const json args{{"idempotencyKey", "k"}};
  EXPECT_EQ(run_idempotent(store(), "clip", args, work), json({{"error", "text is required"}}));
  EXPECT_EQ(run_idempotent(store(), "clip", args, work), json({{"error", "text is required"}}));
  EXPECT_EQ(runs, 1);
}

TEST_F(Store, DamagedOrForeignRecordsGiveConflict) {
  const json args{{"idempotencyKey", "k"}, {"cmd", "x"}};
  const std::string id = idempotency_request_id("dev-1", "legacy-server", "k");
  const fs::path pending = receipts_ / (id + ".pending");
  const fs::path result = receipts_ / (id + ".result");
  const json other_binding = idempotency_binding("exec", {{"cmd", "y"}});
  struct Case {
    const char* name;
    std::optional<std::string> pending_text;
    std::optional<std::string> result_text;
    json expect;
  };
  const Case cases[] = {
      {"result not JSON", "{}", "{not json", idempotency_conflict_value()},
      {"result without value", "{}", json{{"binding", idempotency_binding("exec", args)}}.dump(),
       idempotency_conflict_value()},
      {"result of another request", "{}", json{{"binding", other_binding}, {"value", 1}}.dump(),
       idempotency_conflict_value()},
      {"empty result", std::nullopt, "", idempotency_conflict_value()},
      {"reservation not JSON", "garbage", std::nullopt, idempotency_conflict_value()},
      {"reservation of another request", json{{"at", 1}, {"binding", other_binding}}.dump(), std::nullopt,
       idempotency_conflict_value()},
      {"reservation of this request", json{{"at", 1}, {"binding", idempotency_binding("exec", args)}}.dump(),
       std::nullopt, kUncertain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(receipts_);
    fs::create_directories(receipts_);
    if (c.pending_text) std::ofstream(pending) << *c.pending_text;
    if (c.result_text) std::ofstream(result) << *c.result_text;
    EXPECT_EQ(call(args), c.expect);
    EXPECT_EQ(counter_.runs(), 0);
  }
}

TEST_F(Store, ResultThatCannotBeStoredStillAnswersAndRepeatsAreUncertain) {
  const json args{{"idempotencyKey", "k"}};
  const std::string id = idempotency_request_id("dev-1", "legacy-server", "k");
  // A folder where the result's temporary file's rename must land fails it.
  auto work = [&] {
    fs::create_directories(receipts_ / (id + ".result") / "x");
    return counter_.run();
  };
  EXPECT_EQ(run_idempotent(store(), "exec", args, work), json({{"ran", 1}}));
  fs::remove_all(receipts_ / (id + ".result"));
  EXPECT_EQ(call(args), kUncertain);
  EXPECT_EQ(counter_.runs(), 1);
}

TEST_F(Store, ReservationFailureIsReportedAndTheWorkDoesNotRun) {
  fs::create_directories(receipts_.parent_path());
  std::ofstream(receipts_) << "a file where the folder belongs";
  const json value = call({{"idempotencyKey", "k"}});
  ASSERT_TRUE(value.contains("error"));
  EXPECT_TRUE(value["error"].get<std::string>().starts_with("could not reserve the idempotent operation: "))
      << value.dump();
  EXPECT_EQ(counter_.runs(), 0);
}

// Sets a file's modification time to `age` ago (links themselves when asked).
void age_file(const fs::path& path, std::chrono::seconds age, int flags = 0) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
}

TEST_F(Store, PurgeKeepsTheNewest1024AndNothingOlderThan14Days) {
  fs::create_directories(receipts_);
  // 1,030 candidates, one minute apart: the six oldest go.
  for (int i = 0; i < 1030; ++i) {
    const char* suffix = i % 3 == 0 ? ".pending" : i % 3 == 1 ? ".result" : ".x.tmp-1-u";
    const fs::path file = receipts_ / (std::to_string(i) + suffix);
    std::ofstream(file) << "{}";
    age_file(file, std::chrono::minutes(i));
  }
  // Never candidates, however old.
  std::ofstream(receipts_ / "notes.txt") << "x";
  age_file(receipts_ / "notes.txt", std::chrono::hours(24 * 30));
  fs::create_directory(receipts_ / "folder.result");
  age_file(receipts_ / "folder.result", std::chrono::hours(24 * 30));
  fs::create_symlink("notes.txt", receipts_ / "link.pending");
  age_file(receipts_ / "link.pending", std::chrono::hours(24 * 30), AT_SYMLINK_NOFOLLOW);
  std::ofstream(receipts_ / "bad-\xff.result") << "x";
  age_file(receipts_ / "bad-\xff.result", std::chrono::hours(24 * 30));

  purge_receipts(receipts_);
  for (int i = 0; i < 1030; ++i) {
    const char* suffix = i % 3 == 0 ? ".pending" : i % 3 == 1 ? ".result" : ".x.tmp-1-u";
    EXPECT_EQ(fs::exists(receipts_ / (std::to_string(i) + suffix)), i < 1024) << i;
  }
  for (const char* kept : {"notes.txt", "folder.result", "bad-\xff.result"}) EXPECT_TRUE(fs::exists(receipts_ / kept));
  EXPECT_TRUE(fs::is_symlink(receipts_ / "link.pending"));

  // Age alone: a candidate of 15 days goes among a few files, one of 13 stays.
  fs::remove_all(receipts_);
  fs::create_directories(receipts_);
  std::ofstream(receipts_ / "old.result") << "{}";
  std::ofstream(receipts_ / "recent.pending") << "{}";
  std::ofstream(receipts_ / ".left.result.tmp-42-u") << "{}";
  age_file(receipts_ / "old.result", std::chrono::hours(24 * 15));
  age_file(receipts_ / "recent.pending", std::chrono::hours(24 * 13));
  age_file(receipts_ / ".left.result.tmp-42-u", std::chrono::hours(24 * 15));
  purge_receipts(receipts_);
  EXPECT_FALSE(fs::exists(receipts_ / "old.result"));
  EXPECT_FALSE(fs::exists(receipts_ / ".left.result.tmp-42-u"));
  EXPECT_TRUE(fs::exists(receipts_ / "recent.pending"));

  // A missing folder is no error.
  purge_receipts(scratch_ / "missing");
}

TEST_F(Store, ARequestWhoseRecordsExpiredRunsAgain) {
  const json args{{"idempotencyKey", "k"}};
  EXPECT_EQ(call(args), json({{"ran", 1}}));
  for (const auto& entry : fs::directory_iterator(receipts_)) age_file(entry.path(), std::chrono::hours(24 * 15));
  EXPECT_EQ(call(args), json({{"ran", 2}}));
}

// A child process runs the request and is killed (SIGKILL) right after one
// step; the retry must never run the work a second time.
TEST_F(Store, CrashAfterEveryStep) {
  enum Retry { Runs, Uncertain, Stored };
  struct Case {
    StoreStep step;
    Retry retry;
    int runs_after_crash;
  };
  const Case cases[] = {
      {StoreStep::ReservationTempCreated, Runs, 0},   {StoreStep::ReservationTempSynced, Runs, 0},
      {StoreStep::ReservationLinked, Uncertain, 0},   {StoreStep::ReservationTempRemoved, Uncertain, 0},
      {StoreStep::ReservationFolderSynced, Uncertain, 0}, {StoreStep::WorkDone, Uncertain, 1},
      {StoreStep::ResultStored, Stored, 1},           {StoreStep::ResultFolderSynced, Stored, 1},
  };
  const json args{{"idempotencyKey", "crash"}, {"cmd", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    fs::remove_all(receipts_);
    fs::remove(scratch_ / "counter");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      IdempotencyStore s = store();
      s.after_step = [&](StoreStep step) {
        if (step == c.step) ::raise(SIGKILL);
      };
      run_idempotent(s, "exec", args, [this] { return counter_.run(); });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(counter_.runs(), c.runs_after_crash);

    const json retry = call(args);
    switch (c.retry) {
      case Runs:
        EXPECT_EQ(retry, json({{"ran", 1}}));
        break;
      case Uncertain:
        EXPECT_EQ(retry, kUncertain);
        break;
      case Stored:
        EXPECT_EQ(retry, json({{"ran", 1}}));
        break;
    }
    EXPECT_LE(counter_.runs(), 1);
    EXPECT_EQ(call(args), retry) << "a further retry answers the same";
  }
}

TEST_F(Store, EightThreadsOnOneKeyRunOnce) {
  const json args{{"idempotencyKey", "race"}};
  std::vector<json> answers(8);
  std::barrier start(8);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = run_idempotent(store(), "exec", args,
                                  [&] { return counter_.run_until([&] { return answered.load() == 7; }); });
      ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter_.runs(), 1);
  int ran = 0, uncertain = 0;
  for (const auto& a : answers) {
    if (a == json({{"ran", 1}})) ++ran;
    if (a == kUncertain) ++uncertain;
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(uncertain, 7);
  EXPECT_EQ(call(args), json({{"ran", 1}})) << "afterwards the stored value";
}

// Two processes on one key, the second while the first one's work still
// runs: that work holds until the other process has answered.
TEST_F(Store, TwoProcessesOnOneKeyRunOnce) {
  const json args{{"idempotencyKey", "race"}};
  const fs::path answered = scratch_ / "answered";
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      const auto work = [&] { return counter_.run_until([&] { return fs::exists(answered); }); };
      const std::string answer = run_idempotent(store(), "exec", args, work).dump();
      (void)!::write(pipes[i][1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
  }
  // Reads both answers as they come; the first one lets the work end.
  std::string texts[2];
  bool ended[2] = {false, false};
  while (!ended[0] || !ended[1]) {
    pollfd fds[2] = {{ended[0] ? -1 : pipes[0][0], POLLIN, 0}, {ended[1] ? -1 : pipes[1][0], POLLIN, 0}};
    ASSERT_GT(::poll(fds, 2, 60000), 0) << "neither process answered";
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      char buf[512];
      const ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
      if (n > 0) {
        texts[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      ended[i] = true;
      std::ofstream{answered};
    }
  }
  std::vector<json> answers;
  for (int i = 0; i < 2; ++i) {
    ::close(pipes[i][0]);
    ::waitpid(pids[i], nullptr, 0);
    answers.push_back(json::parse(texts[i]));
  }
  EXPECT_EQ(counter_.runs(), 1);
  EXPECT_TRUE((answers[0] == json({{"ran", 1}}) && answers[1] == kUncertain) ||
              (answers[1] == json({{"ran", 1}}) && answers[0] == kUncertain))
      << answers[0].dump() << " " << answers[1].dump();
  EXPECT_EQ(call(args), json({{"ran", 1}}));
}

TEST(ReceiptsFolder, UnderTheDataFolder) {
  test_support::ScopedEnv appdata("APPDATA", "/tmp/kelvo-appdata");
  EXPECT_EQ(side_effect_receipts_dir(), fs::path("/tmp/kelvo-appdata/Kelvo/side-effect-receipts"));
}

TEST(UnenrolledDevice, RequestIdUsesTheFallbackDevicePart) {
  ScratchDir scratch;
  test_support::ScopedEnv appdata("APPDATA", scratch.path().string());
  const fs::path folder = scratch / "receipts";
  EXPECT_EQ(run_idempotent("exec", {{"idempotencyKey", "k"}, {"_idempotencyNamespace", "ns-a"}},
                           [] { return json{{"ok", true}}; }, folder),
            json({{"ok", true}}));
  EXPECT_TRUE(fs::exists(folder / (idempotency_request_id("unenrolled-device", "ns-a", "k") + ".result")));
}

}  // namespace
}  // namespace kelvo::agent::fleet
