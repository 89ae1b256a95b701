#pragma once
// The connection's session table: admitted sessions keyed by their full id.
// The online loop owns one per connection; only the message handler fills
// and empties it (and MAYDAY may drain it), on the pump's strand. The
// sessions' own handlers run on strands of their own and never reach it. The peer-session layer defines
// PeerSession; this side only moves handles in and out of the table, so the
// type may stay incomplete here.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::agent {

struct PeerSession;

using SessionTable = std::map<std::string, std::shared_ptr<PeerSession>, std::less<>>;

}  // namespace kelvo::agent
