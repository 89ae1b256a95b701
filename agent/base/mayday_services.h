#pragma once
// What session admission uses of MAYDAY support mode when the MAYDAY loop
// calls the message handler: the authority check of an "incoming" session
// and the stop of every session. The MAYDAY loop passes its own; the run
// command passes none (it never admits in MAYDAY mode).

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

#include "agent/base/session_table.h"
#include "common/oneshot.h"

namespace kelvo::agent {

enum class MaydayAccess { View, Control };

// Completions of the session-close tasks started in MAYDAY mode; the MAYDAY
// teardown waits for them. Each receiver settles when its close has ended.
using MaydayCloseList = std::vector<SignalReceiver>;

class MaydayServices {
 public:
  virtual ~MaydayServices() = default;

  // True when "capabilities" and "scopes" are both valid MAYDAY scope lists
  // (exactly ["view"] or ["view","control"]), equal element by element, and
  // every element is allowed by the access level.
  virtual bool scopes_match_access(const std::optional<nlohmann::json>& capabilities,
                                   const std::optional<nlohmann::json>& scopes, MaydayAccess access) = 0;

  // Ends every session: the end-session broadcast, the display restore of
  // every pipeline, and the table drained with one close task per session
  // (its completion goes into the close list).
  virtual void close_all_sessions(SessionTable& sessions, MaydayCloseList& close_list) = 0;
};

}  // namespace kelvo::agent
