// kelvo-app: the desktop program.
#include "app/shell/app_main.h"

int main(int argc, char** argv) {
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), kelvo::app::ShellOptions{});
}
