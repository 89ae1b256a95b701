#pragma once
// The connection's session table: admitted sessions keyed by their full id.
// The online loop owns one per connection; only the message handler fills
// and empties it (and MAYDAY may drain it). The peer-session layer defines
// PeerSession; this side only moves handles in and out of the table, so the
// type may stay incomplete here.

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::agent {

struct PeerSession;

using SessionTable = std::map<std::string, std::shared_ptr<PeerSession>, std::less<>>;

// The first 8 characters of a session id (the whole id when shorter), as
// per-session log lines and receipts use it. Counted in bytes: ids are ASCII.
inline std::string short_session_id(std::string_view session) {
  return std::string(session.substr(0, 8));
}

}  // namespace kelvo::agent
