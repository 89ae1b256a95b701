#include "agent/input/input_lock.h"

namespace kelvo::agent {

std::mutex& input_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace kelvo::agent
