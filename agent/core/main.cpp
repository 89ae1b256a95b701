#include <cstdio>

#include "agent/build_info.h"

int main() {
  std::printf("tq-agent unknown (build %s, commit %s)\n", kelvo::build::kDefaultBuild, kelvo::build::kCommit);
  return 0;
}
