#pragma once
// A child process with pipes to its standard input and output, in its own
// process group; killed and reaped when the object goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kelvo::rtc::test {

class ChildProcess {
 public:
  ChildProcess(const std::string& dir, std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    if (stdin_ >= 0) close(stdin_);
    stop();
    if (stdout_ >= 0) close(stdout_);
  }
  // Kills the process group and reaps the child. The pipes stay open, so a
  // thread blocked in read_line sees the end of the output and returns
  // before the object goes away.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool write_line(const std::string& line) {
    std::string buf = line + "\n";
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = write(stdin_, buf.data() + off, buf.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Blocks; false at end of output.
  bool read_line(std::string& line) {
    line.clear();
    char c;
    for (;;) {
      ssize_t n = read(stdout_, &c, 1);
      if (n <= 0) return false;
      if (c == '\n') return true;
      line.push_back(c);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace kelvo::rtc::test
