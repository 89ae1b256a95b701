// A stand-in for `tq-agent mayday` in the desktop tests, placed as tq-agent.
// It plays the script of FAKE_MAYDAY_SCRIPT line by line on standard output
// and logs every line it reads on standard input to FAKE_MAYDAY_LOG.
//
// Script lines are written as they are, with "{EXPIRES}" replaced by now +
// 10 minutes and "{SOON}" by now + 1 minute (Unix milliseconds), except:
//   @sleep MS        pause
//   @wait TEXT       wait until a standard-input line equal to TEXT arrived
//   @raw TEXT        TEXT without a line end
//   @long N          N bytes of "x" and a line end
//   @badutf8         a line that is not UTF-8
//   @stamp           "STAMP " and the Unix milliseconds, to the log
//   @crash           end by SIGKILL at once
//   @exit N          end with status N
// After the script the program runs on until its input ends.
//
// "TQ_MAYDAY_REVOKE" on standard input is answered as FAKE_MAYDAY_REVOKE says:
// "answer" (the default: "TQ_MAYDAY_REVOKED", then exit 0), "ignore" (no
// answer, run on) or "die" (exit 3 without an answer), once the file named by
// FAKE_MAYDAY_REVOKE_GATE exists when that is set. The end of standard
// input counts as a revoke, as for the real agent.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::multiset<std::string> g_received;
std::ofstream g_log;
const pid_t g_parent = ::getppid();

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void log_line(const std::string& line) {
  std::lock_guard guard(g_mutex);
  if (g_log.is_open()) g_log << line << std::endl;
}

void out(const std::string& bytes) {
  std::lock_guard guard(g_mutex);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(4);
    done += static_cast<std::size_t>(n);
  }
}

std::string substitute(std::string line) {
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (auto [key, add] : {std::pair{std::string("{EXPIRES}"), 600'000ull}, std::pair{std::string("{SOON}"), 60'000ull}}) {
    for (std::size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), std::to_string(now + add));
  }
  return line;
}

void revoke() {
  const std::string mode = env("FAKE_MAYDAY_REVOKE", "answer");
  // A test holds the answer back until it has seen what the app does meanwhile;
  // a gate that never opens because the app is gone ends this program too.
  if (const std::string gate = env("FAKE_MAYDAY_REVOKE_GATE"); !gate.empty()) {
    while (::access(gate.c_str(), F_OK) != 0) {
      if (::getppid() != g_parent) std::_Exit(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (mode == "die") std::_Exit(3);
  if (mode == "answer") {
    out("TQ_MAYDAY_REVOKED\n");
    std::_Exit(0);
  }
}

void read_input() {
  std::string line;
  while (std::getline(std::cin, line)) {
    log_line("IN " + line);
    {
      std::lock_guard guard(g_mutex);
      g_received.insert(line);
    }
    g_changed.notify_all();
    if (line == "TQ_MAYDAY_REVOKE") revoke();
  }
  log_line("EOF");
  revoke();
  // "ignore": the input is gone, nothing will ever come; stay until killed.
  for (;;) ::pause();
}

void play(const std::string& path) {
  std::ifstream script(path);
  std::string line;
  while (std::getline(script, line)) {
    if (line.rfind("@sleep ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(line.c_str() + 7)));
    } else if (line.rfind("@wait ", 0) == 0) {
      const std::string text = line.substr(6);
      std::unique_lock lock(g_mutex);
      g_changed.wait(lock, [&] { return g_received.count(text) > 0; });
      g_received.erase(g_received.find(text));
    } else if (line.rfind("@raw ", 0) == 0) {
      out(substitute(line.substr(5)));
    } else if (line.rfind("@long ", 0) == 0) {
      out(std::string(static_cast<std::size_t>(std::atol(line.c_str() + 6)), 'x') + "\n");
    } else if (line == "@stamp") {
      log_line("STAMP " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()));
    } else if (line == "@badutf8") {
      out("TQ_MAYDAY_ERROR {\"inviteActive\":false,\"message\":\"\xff\"}\n");
    } else if (line == "@crash") {
      ::raise(SIGKILL);
    } else if (line.rfind("@exit ", 0) == 0) {
      std::_Exit(std::atoi(line.c_str() + 6));
    } else {
      out(substitute(line) + "\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!env("FAKE_MAYDAY_LOG").empty()) g_log.open(env("FAKE_MAYDAY_LOG"), std::ios::app);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  log_line("ARGS " + args);
  log_line("ENV TQ_UI_BRIDGE=" + env("TQ_UI_BRIDGE", "<unset>"));
  if (argc < 2 || (std::string(argv[1]) != "mayday" && std::string(argv[1]) != "sos")) {
    std::cerr << "fake tq-agent: only mayday is played here\n";
    return 2;
  }
  std::thread(read_input).detach();
  out("+--------------------------+\n| Support code: 123 456    |\n+--------------------------+\n");
  if (!env("FAKE_MAYDAY_SCRIPT").empty()) play(env("FAKE_MAYDAY_SCRIPT"));
  for (;;) ::pause();
}
