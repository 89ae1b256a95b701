#pragma once
// A child process driven line by line, for tests that talk to a helper
// program: arguments as a vector (never a shell string), standard input and
// output are pipes, standard error is inherited so its diagnostics land in
// the test log (or joins standard output when asked). The program is looked
// up on PATH unless it names a path. The child gets its own process group
// and is killed and reaped when the object goes away; every timed read is
// bounded.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelvo::test {

struct LineChildOptions {
  using Env = std::map<std::string, std::optional<std::string>>;
  std::optional<std::string> cwd;  // the child's working folder
  Env env;                         // on top of the test's own; nullopt removes the variable
  bool merge_stderr = false;       // standard error joins standard output
};

class LineChild {
 public:
  enum class Read { Line, Timeout, End };

  explicit LineChild(const std::vector<std::string>& argv, const LineChildOptions& options = {}) {
    if (argv.empty()) return;
    // Everything the child needs is built before fork: only async-signal-safe
    // calls are allowed between fork and exec in a threaded process.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    if (!options.env.empty()) {
      for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq && options.env.count(std::string(*e, static_cast<size_t>(eq - *e)))) continue;
        env_strings.emplace_back(*e);
      }
      for (const auto& [name, value] : options.env)
        if (value) env_strings.push_back(name + "=" + *value);
      for (auto& s : env_strings) envp.push_back(s.data());
      envp.push_back(nullptr);
    }
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (options.merge_stderr) dup2(out[1], STDERR_FILENO);
      if (cwd && chdir(cwd) != 0) _exit(127);
      if (envp.empty()) {
        execvp(args[0], args.data());
      } else {
        execvpe(args[0], args.data(), envp.data());
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return;
    }
    stdin_ = in[1];
    stdout_ = out[0];
    // A child that is gone must fail our writes, not kill the test.
    signal(SIGPIPE, SIG_IGN);
  }

  ~LineChild() {
    close_stdin();
    stop();
    if (stdout_ >= 0) close(stdout_);
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id (and group); -1 once it has been reaped.
  pid_t pid() const { return pid_; }

  // Signals the child itself, while it is not reaped.
  bool send_signal(int signal) { return pid_ > 0 && !exit_status_ && kill(pid_, signal) == 0; }

  // True while the child has not ended.
  bool running() {
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_status_ = decode(status);
    return !exit_status_;
  }

  // Kills the child's process group and reaps the child. Standard output
  // stays open, so a thread blocked in read_line sees its end and returns
  // before the object goes away.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    if (!exit_status_) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool write_line(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string buf = line + "\n";
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = write(stdin_, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The next line of standard output (without its newline).
  Read read_line(std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Read::Line;
      }
      if (stdout_ < 0) return Read::End;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::Timeout;
      pollfd p{stdout_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(stdout_);
        stdout_ = -1;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line, however long it takes; false at the end of the output.
  bool read_line(std::string& line) {
    for (;;) {
      switch (read_line(line, std::chrono::seconds(1))) {
        case Read::Line:
          return true;
        case Read::End:
          return false;
        case Read::Timeout:
          break;
      }
    }
  }

  // The exit status once the child has exited within the timeout; -1 when it
  // did not (it is then killed by the destructor), 128 + signal when killed.
  int wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = decode(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      usleep(10000);
    }
    pid_ = -1;
    return *exit_status_;
  }

 private:
  static int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;  // once reaped
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

}  // namespace kelvo::test
