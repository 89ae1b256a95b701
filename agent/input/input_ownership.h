#pragma once
// Held-input ownership across sessions: how many sessions hold each key and
// mouse button down, so that one held by two sessions is pressed natively
// once and released natively only by its last holder. The decide and commit
// rules are called with the ownership lock held; that lock is only ever
// taken inside input_lock().

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::agent {

enum class OwnershipDecision : uint8_t {
  Ignore,     // send nothing, record nothing
  Native,     // send the native event; record it only if it was taken
  CountOnly,  // send nothing; record at once
};

using HeldKeys = std::set<std::string, std::less<>>;
using KeyCounts = std::map<std::string, uint64_t, std::less<>>;

struct InputOwnership {
  std::mutex mu;  // the ownership lock
  KeyCounts key_counts;
  std::array<uint64_t, 3> button_counts{};  // left, right, middle
};

// The process's ownership record, created empty on first use.
InputOwnership& input_ownership();

OwnershipDecision decide_key_ownership(const KeyCounts& counts, const HeldKeys& held, std::string_view code, bool down);
void commit_key_ownership(KeyCounts& counts, HeldKeys& held, std::string_view code, bool down,
                          OwnershipDecision decision, bool native_ok);
// Removes one hold of the session without an event; true when it held `code`.
bool drop_key_ownership(KeyCounts& counts, HeldKeys& held, std::string_view code);

// The same rules for one mouse button: its count and the session's flag.
OwnershipDecision decide_button_ownership(uint64_t count, bool held, bool down);
void commit_button_ownership(uint64_t& count, bool& held, bool down, OwnershipDecision decision, bool native_ok);

bool is_modifier_code(std::string_view code);

// Every held code that is not a modifier, then the modifiers, each group in
// bytewise order: modifiers go up last so nothing becomes a shortcut.
std::vector<std::string> held_keys_in_release_order(const HeldKeys& held);

}  // namespace kelvo::agent
