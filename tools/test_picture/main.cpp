// kelvo-test-picture: paints the moving test picture on $DISPLAY (or the
// display given) until interrupted. With --timestamps it prints one line per
// picture, "painted <counter> <wall-clock ms>", for latency measurements.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tools/test_picture/test_picture.h"

int main(int argc, char** argv) {
  std::string display;
  bool timestamps = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--timestamps") timestamps = true;
    else display = arg;
  }
  if (display.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) {
      std::fprintf(stderr, "usage: kelvo-test-picture [--timestamps] [DISPLAY] (or set DISPLAY)\n");
      return 2;
    }
    display = env;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string why;
  kelvo::test_picture::Painter::OnPainted on_painted;
  if (timestamps) {
    on_painted = [](std::uint16_t counter) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      std::printf("painted %u %.3f\n", unsigned(counter), double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6);
      std::fflush(stdout);
    };
  }
  auto painter = kelvo::test_picture::Painter::start(display, 30, on_painted, &why);
  if (!painter) {
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
