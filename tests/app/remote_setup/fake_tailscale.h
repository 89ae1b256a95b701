#pragma once
// The network tool in tests: a script that prints a status document and
// exits with a chosen code (or never ends).

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/scratch.h"

namespace kelvo::test {

class FakeTailscale {
 public:
  FakeTailscale() { set("{}"); }

  // The document printed for "status --json" and the exit code.
  void set(const std::string& status, int exit_code = 0, bool hang = false) const {
    std::ofstream(dir_ / "status.json", std::ios::trunc) << status;
    std::ofstream script(program(), std::ios::trunc);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
           << (hang ? "exec sleep 60\n" : "")
           << "cat '" << (dir_ / "status.json").string() << "'\nexit " << exit_code << "\n";
    script.close();
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }

  // One online peer named "pi" at `address`.
  void set_peer(const std::string& address) const {
    set(R"({"Peer":{"n1":{"Online":true,"HostName":"pi","DNSName":"pi.tail.net.","OS":"linux","TailscaleIPs":[")" +
        address + R"("]}}})");
  }

  std::string program() const { return (dir_ / "tailscale").string(); }
  bool ran() const { return std::filesystem::exists(dir_ / "args"); }
  void forget_run() const { std::filesystem::remove(dir_ / "args"); }

 private:
  test_support::ScratchDir scratch_;
  std::filesystem::path dir_ = scratch_.path();
};

}  // namespace kelvo::test
