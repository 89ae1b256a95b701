#pragma once
// A stand-in for the desktop app: a process the agent's parent watchdog can
// watch, ended (as the app's end) with end() or when it goes out of scope.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvo::test {

class FakeParent {
 public:
  FakeParent() {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~FakeParent() { end(); }
  FakeParent(const FakeParent&) = delete;
  FakeParent& operator=(const FakeParent&) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kelvo::test
