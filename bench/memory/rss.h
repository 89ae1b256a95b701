#pragma once
// Resident memory of a process from /proc: the current size and the peak.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kelvo::bench {

struct Rss {
  double now_mb = 0;
  double peak_mb = 0;
};

inline Rss rss_of(pid_t pid) {
  Rss rss;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    auto kb = [&](const char* key) { return std::stod(line.substr(std::string(key).size())) / 1024.0; };
    if (line.rfind("VmRSS:", 0) == 0) rss.now_mb = kb("VmRSS:");
    if (line.rfind("VmHWM:", 0) == 0) rss.peak_mb = kb("VmHWM:");
  }
  return rss;
}

}  // namespace kelvo::bench
