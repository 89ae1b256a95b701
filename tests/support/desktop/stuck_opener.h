#pragma once
// An xdg-open stand-in that records its arguments and then never exits, as
// xdg-open does outside GNOME and KDE while it runs the browser itself. It is
// put first on PATH for the object's life; the destructor ends it and puts
// PATH back. Header only: unit tests without a desktop use it too.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kelvo::test {

class StuckOpener {
 public:
  StuckOpener() {
    char dir_template[] = "/tmp/kelvo-opener-XXXXXX";
    if (const char* made = ::mkdtemp(dir_template)) dir_ = made;
    const auto script = dir_ / "xdg-open";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n"
          << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << ".tmp'\n"
          << "echo $$ > '" << (dir_ / "pid").string() << "'\n"
          << "mv '" << (dir_ / "args").string() << ".tmp' '" << (dir_ / "args").string() << "'\n"
          << "exec sleep 3600\n";
    }
    ::chmod(script.c_str(), 0755);
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", (dir_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }

  ~StuckOpener() {
    end();
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  StuckOpener(const StuckOpener&) = delete;
  StuckOpener& operator=(const StuckOpener&) = delete;

  // The arguments it was started with, once it has written them (waits up
  // to `limit`); empty when it was not started.
  std::string arguments(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(dir_ / "args") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(dir_ / "args");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Kills the stand-in (and so lets a caller that waits for it go on).
  void end() {
    std::ifstream in(dir_ / "pid");
    long pid = 0;
    if (in >> pid && pid > 1) ::kill(pid_t(pid), SIGKILL);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_path_;
};

}  // namespace kelvo::test
