#pragma once
// One normal app per user: a lock held for the life of the process and a
// socket beside it on which a later start asks this one to show its window.
// Two apps would otherwise run two agents that share one device key.

#include <filesystem>
#include <functional>
#include <memory>

#include "common/result.h"

namespace kelvo::app {

// $XDG_RUNTIME_DIR when set to an absolute path, else the app's local folder.
std::filesystem::path instance_lock_dir();

class SingleInstance {
 public:
  enum class Outcome { First, AskedFirst };

  // Takes the lock "kelvo-app.lock" in `dir`. When another process holds
  // it, asks that process to show its window over "kelvo-app.sock" and
  // reports AskedFirst (an error when it could not be asked).
  static Result<Outcome> acquire(const std::filesystem::path& dir, std::unique_ptr<SingleInstance>& holder);

  // Serves show requests on a thread of its own; `on_show` runs on that
  // thread for each request from a process of this user.
  void serve(std::function<void()> on_show);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace kelvo::app
