#pragma once
// Lets a test read the log lines written while it ran: the process logger
// goes, once, to a file in a private folder, and a capture reads what was
// appended after it was made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log_setup.h"

namespace kelvo::test_support {

class LogCapture {
 public:
  LogCapture() : start_(size_now()) {}

  // Every line written since this capture was made.
  std::string text() const {
    log::flush();
    std::ifstream in(file(), std::ios::binary);
    in.seekg(std::streamoff(start_));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }
  bool contains(const std::string& needle) const { return count(needle) > 0; }

 private:
  static const std::filesystem::path& file() {
    static std::filesystem::path path = [] {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-capture-log-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) std::abort();
      std::filesystem::path p = std::filesystem::path(tmpl) / "agent.log";
      // The folder goes when the test process ends (an open log file may
      // still be written to; Linux lets it be unlinked).
      static struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() {
          std::error_code ec;
          std::filesystem::remove_all(dir, ec);
        }
      } cleanup{tmpl};
      log::Config config;
      config.filter = log::Filter::parse("debug");
      config.file = p;
      (void)log::configure(std::move(config));
      return p;
    }();
    return path;
  }
  static size_t size_now() {
    log::flush();
    std::error_code ec;
    auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : size_t(n);
  }
  size_t start_;
};

}  // namespace kelvo::test_support
