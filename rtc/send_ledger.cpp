#include "rtc/send_ledger.h"

#include <algorithm>

namespace kelvo::rtc {

void SendLedger::credit(Credits& out, uint16_t sid, uint64_t bytes) {
  if (bytes == 0) return;
  if (!out.empty() && out.back().first == sid) {
    out.back().second += bytes;
    return;
  }
  out.emplace_back(sid, bytes);
}

uint32_t SendLedger::handed(uint16_t sid, uint64_t wire, uint64_t user) {
  const uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  entries_.push_back(Entry{id, sid, wire, user});
  outstanding_ += wire;
  return id;
}

SendLedger::Credits SendLedger::on_buffer_free(uint64_t buffer_size, uint64_t free) {
  Credits out;
  const uint64_t used = buffer_size > free ? buffer_size - free : 0;
  uint64_t freed = outstanding_ > used ? outstanding_ - used : 0;
  while (freed > 0 && !entries_.empty()) {
    Entry& e = entries_.front();
    const uint64_t take = std::min(freed, e.wire_left);
    e.wire_left -= take;
    outstanding_ -= take;
    freed -= take;
    // User bytes fall with wire bytes; an empty message's one byte credits 0.
    const uint64_t user = std::min(take, e.user_left);
    e.user_left -= user;
    if (e.wire_left == 0) {
      credit(out, e.sid, e.user_left + user);
      entries_.pop_front();
    } else {
      credit(out, e.sid, user);
    }
  }
  return out;
}

SendLedger::Credits SendLedger::abandoned(uint32_t id) {
  Credits out;
  auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return out;
  credit(out, it->sid, it->user_left);
  outstanding_ -= std::min(outstanding_, it->wire_left);
  entries_.erase(it);
  return out;
}

SendLedger::Credits SendLedger::dry() {
  Credits out;
  for (const Entry& e : entries_) credit(out, e.sid, e.user_left);
  clear();
  return out;
}

void SendLedger::clear() {
  entries_.clear();
  outstanding_ = 0;
}

}  // namespace kelvo::rtc
