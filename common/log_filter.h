#pragma once
// The log filter: directives "target=level" (a target is a module-path prefix)
// and an optional bare level that covers every target. The most specific
// covering directive decides; an event no directive covers does not pass.

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace kelvo::log {

class Filter {
 public:
  // A filter that lets nothing through.
  Filter() = default;

  // Reads a comma-separated list of entries. Entries that cannot be read are
  // skipped; a note for each (naming the entry and why) goes to `notes` when
  // given. Blank entries are ignored silently.
  static Filter parse(std::string_view text, std::vector<std::string>* notes = nullptr);

  // Cheap: no allocation, no lock.
  bool allows(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: covers every target
    int min_level;       // events of this level or more severe pass
  };
  void add(std::string_view target, int min_level);

  std::vector<Directive> directives_;  // most specific (longest) first
  int most_verbose_ = kOff;            // quick rejection of chatty levels
  static constexpr int kOff = static_cast<int>(Level::Error) + 1;
};

}  // namespace kelvo::log
