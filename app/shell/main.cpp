// kelvo-app: the desktop program.
#include "app/program/desktop_program.h"
#include "app/shell/app_main.h"

int main(int argc, char** argv) {
  kelvo::app::ShellOptions options;
  kelvo::app::compose_desktop_program(options);
  return kelvo::app::app_main(std::vector<std::string>(argv, argv + argc), options);
}
