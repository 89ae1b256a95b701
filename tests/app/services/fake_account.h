#pragma once
// An account session held in memory, for the service calls' tests.

#include <mutex>
#include <string>

#include "app/services/account_session.h"

namespace kelvo::app {

class FakeAccount : public AccountSession {
 public:
  std::string token() const override {
    std::lock_guard lock(mu);
    return session;
  }
  std::string machine_name() const override {
    std::lock_guard lock(mu);
    return name;
  }
  bool retire_if_current(const std::string& s) override {
    std::lock_guard lock(mu);
    if (s.empty() || s != session) return false;
    session.clear();
    ++retired;
    return true;
  }
  void set(std::string s) {
    std::lock_guard lock(mu);
    session = std::move(s);
  }
  mutable std::mutex mu;
  std::string session = "tok-1";
  std::string name = "Desk";
  int retired = 0;
};

}  // namespace kelvo::app
