// Sets up logging as the agent does, then for each argument:
//   info:TEXT    logs TEXT at info with target tq_agent
//   many:N       logs N numbered info lines
//   throw:TEXT   throws TEXT from a thread of its own (an escaped exception)
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "agent/program/logging.h"
#include "common/log.h"

int main(int argc, char** argv) {
  kelvo::agent::init_logging();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("info:")) {
      LOG_INFO("tq_agent", "{}", arg.substr(5));
    } else if (arg.starts_with("many:")) {
      const int n = std::stoi(std::string(arg.substr(5)));
      for (int k = 0; k < n; ++k) LOG_INFO("tq_agent", "line {}", k);
    } else if (arg.starts_with("throw:")) {
      std::string text(arg.substr(6));
      std::thread([text] { throw std::runtime_error(text); }).join();
    }
  }
  return 0;
}
