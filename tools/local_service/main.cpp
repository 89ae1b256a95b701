// kelvo-local-service: the loopback stand-in for the Kelvo service used by
// scripts/demo, and usable alone. The enrollment password comes from
// KELVO_LOCAL_PASSWORD; --port keeps the address the same from one start to
// the next, so an agent enrolled with it comes back after a restart; --tls
// serves https on "localhost" with a CA made at start, whose file it names.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/local_service/local_service.h"

namespace {

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo::local_service::Options options;
  options.page_dir = KELVO_VIEWER_PAGE_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--page-dir" && i + 1 < argc) {
      options.page_dir = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string value = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long port = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || port == 0 || port > 65535) {
        std::fprintf(stderr, "Error: --port takes a number from 1 to 65535, not '%s'\n", value.c_str());
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--tls") {
      options.tls = true;
    } else {
      std::fprintf(stderr, "usage: kelvo-local-service [--port PORT] [--tls] [--page-dir DIR]\n");
      return 2;
    }
  }
  if (const char* password = std::getenv("KELVO_LOCAL_PASSWORD")) options.enroll_password = password;
  options.log = print_line;

  // Wait for the end signals synchronously; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    kelvo::local_service::LocalService service(std::move(options));
    print_line("service " + service.service_url());
    print_line("viewer " + service.viewer_url());
    if (!service.ca_file().empty()) print_line("ca " + service.ca_file().string());
    int sig = 0;
    sigwait(&stop, &sig);
    print_line("stopping");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  return 0;
}
