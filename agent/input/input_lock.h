#pragma once
// The process-wide lock held while the agent changes local input or the
// clipboard: every injector holds it around each whole command and its
// end-of-session release, the clipboard writer around each write, so a
// paste's clipboard write and its V can never be split by another writer.

#include <mutex>

namespace kelvo::agent {

std::mutex& input_lock();

}  // namespace kelvo::agent
