#include "common/blocking.h"

#include <algorithm>
#include <thread>

namespace kelvo {

asio::thread_pool& blocking_pool() {
  // Long remote operations (child processes with time limits) may hold a
  // thread for minutes, so the pool is generous; idle threads cost little.
  static asio::thread_pool pool(std::max(16u, 4 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kelvo
