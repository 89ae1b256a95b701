#include "agent/input/input_ownership.h"

#include <array>

namespace kelvo::agent {
namespace {

OwnershipDecision decide(uint64_t count, bool held, bool down) {
  if (down) {
    // A repeated down (auto-repeat) is sent again; a key another session
    // already holds is only counted.
    if (held || count == 0) return OwnershipDecision::Native;
    return OwnershipDecision::CountOnly;
  }
  if (!held) return OwnershipDecision::Ignore;
  return count <= 1 ? OwnershipDecision::Native : OwnershipDecision::CountOnly;
}

bool records(OwnershipDecision decision, bool native_ok) {
  return decision == OwnershipDecision::CountOnly || (decision == OwnershipDecision::Native && native_ok);
}

}  // namespace

InputOwnership& input_ownership() {
  static InputOwnership ownership;
  return ownership;
}

OwnershipDecision decide_key_ownership(const KeyCounts& counts, const HeldKeys& held, std::string_view code,
                                       bool down) {
  auto it = counts.find(code);
  uint64_t count = it == counts.end() ? 0 : it->second;
  return decide(count, held.contains(code), down);
}

void commit_key_ownership(KeyCounts& counts, HeldKeys& held, std::string_view code, bool down,
                          OwnershipDecision decision, bool native_ok) {
  if (!records(decision, native_ok)) return;
  auto was = held.find(code);
  if (down) {
    if (was != held.end()) return;
    auto [it, inserted] = counts.try_emplace(std::string(code), 0);
    ++it->second;
    held.emplace(code);
    return;
  }
  if (was == held.end()) return;
  drop_key_ownership(counts, held, code);
}

bool drop_key_ownership(KeyCounts& counts, HeldKeys& held, std::string_view code) {
  auto was = held.find(code);
  if (was == held.end()) return false;
  held.erase(was);
  if (auto it = counts.find(code); it != counts.end()) {
    if (it->second <= 1) {
      counts.erase(it);
    } else {
      --it->second;
    }
  }
  return true;
}

OwnershipDecision decide_button_ownership(uint64_t count, bool held, bool down) { return decide(count, held, down); }

void commit_button_ownership(uint64_t& count, bool& held, bool down, OwnershipDecision decision, bool native_ok) {
  if (!records(decision, native_ok)) return;
  if (down) {
    if (held) return;
    ++count;
    held = true;
    return;
  }
  if (!held) return;
  if (count > 0) --count;
  held = false;
}

bool is_modifier_code(std::string_view code) {
  static constexpr std::array<std::string_view, 8> kModifiers = {
      "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight"};
  for (auto m : kModifiers) {
    if (code == m) return true;
  }
  return false;
}

std::vector<std::string> held_keys_in_release_order(const HeldKeys& held) {
  std::vector<std::string> out;
  out.reserve(held.size());
  for (const auto& code : held) {
    if (!is_modifier_code(code)) out.push_back(code);
  }
  for (const auto& code : held) {
    if (is_modifier_code(code)) out.push_back(code);
  }
  return out;
}

}  // namespace kelvo::agent
