// fake-tq-agent: what it does is read from the JSON file named by
// KELVO_FAKE_AGENT, keyed by the command (the first argument):
//   {"enroll": {"stdout": S, "exit": N},
//    "run":    {"stdout": S, "exit": N}}    // no "exit": runs until killed or the app is gone
// "stdout" is written as it is (after standard input has been read to its
// end, for enroll). A "stdout_repeat": N member writes S N times; "hang":
// true then waits until killed, whatever the command. "term": "ignore" makes
// it ignore SIGTERM; "term_marker": PATH makes it create PATH and exit 0 on
// SIGTERM, as the real agent ends after writing its receipts.
// Each start appends one JSON line to KELVO_FAKE_AGENT_LOG:
//   {"argv": [...], "stdin": S, "pid": N, "env": {"TQ_APP_VERSION": ..., ...}}
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

char g_term_marker[4096];

void on_term(int) {
  const int fd = ::open(g_term_marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::_exit(0);
}

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

void write_all(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(1, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Until killed, or until the app named by TQ_PARENT_PID is gone, as the real
// agent's watchdog does: a test whose app died must leave nothing running.
[[noreturn]] void wait_until_killed() {
  const char* parent = std::getenv("TQ_PARENT_PID");
  const long pid = parent ? std::strtol(parent, nullptr, 10) : 0;
  for (;;) {
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) std::_Exit(0);
    ::usleep(500'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string command = argc > 1 ? argv[1] : "run";
  nlohmann::json plan = nlohmann::json::object();
  if (const char* file = std::getenv("KELVO_FAKE_AGENT")) {
    std::ifstream in(file);
    plan = nlohmann::json::parse(read_all(in), nullptr, false);
    if (!plan.is_object()) plan = nlohmann::json::object();
  }
  const nlohmann::json step = plan.value(command, nlohmann::json::object());

  // Before the start is logged, so a test that saw the start may signal.
  if (step.value("term", std::string()) == "ignore") ::signal(SIGTERM, SIG_IGN);
  if (const std::string marker = step.value("term_marker", std::string());
      !marker.empty() && marker.size() < sizeof g_term_marker) {
    marker.copy(g_term_marker, marker.size());
    ::signal(SIGTERM, on_term);
  }

  std::string input;
  if (command == "enroll") input = read_all(std::cin);

  nlohmann::json record = {{"argv", nlohmann::json::array()}, {"stdin", input}, {"pid", ::getpid()}};
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  for (const char* name : {"TQ_APP_VERSION", "TQ_APP_BUILD", "TQ_PARENT_PID", "APPDATA", "TQ_TEST_CA_FILE"}) {
    if (const char* v = std::getenv(name)) record["env"][name] = v;
  }
  if (const char* log = std::getenv("KELVO_FAKE_AGENT_LOG")) {
    std::ofstream(log, std::ios::app) << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  const std::string out = step.value("stdout", std::string());
  const int repeat = step.value("stdout_repeat", 1);
  for (int i = 0; i < repeat; ++i) write_all(out);
  if (step.value("hang", false)) wait_until_killed();
  if (step.contains("exit")) return step["exit"].get<int>();
  if (command == "enroll") return 0;
  wait_until_killed();
}
