#pragma once
// What the service calls need of the saved account session: the bearer, the
// saved machine name and retiring a session the service no longer accepts.
// The sign-in work owns the real record (app state, credential store,
// app.json); calls only read it and retire it through here.

#include <string>

namespace kelvo::app {

class AccountSession {
 public:
  virtual ~AccountSession() = default;
  // The session (empty when signed out), copied under the state's lock.
  virtual std::string token() const = 0;
  virtual std::string machine_name() const = 0;
  // Retires the saved session only when `session` is not empty and is still
  // the one held; true when it was retired.
  virtual bool retire_if_current(const std::string& session) = 0;
};

}  // namespace kelvo::app
