#pragma once
// Reads a byte fixture of tests/rtc/fixtures.

#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::rtc::test {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/rtc/fixtures/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kelvo::rtc::test
