#pragma once
// Per-stream accounting of bytes handed to SCTP and not yet acknowledged.
// usrsctp only reports the free space of the association's send buffer; the
// first-come stream scheduler makes acknowledgement follow hand-off order, so
// freed bytes are credited to the oldest messages first.

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace kelvo::rtc {

class SendLedger {
 public:
  // (stream id, bytes of that channel's buffered amount now acknowledged)
  using Credits = std::vector<std::pair<uint16_t, uint64_t>>;

  // A message accepted by usrsctp: `wire` bytes in its send buffer, `user`
  // bytes counted in the channel's buffered amount (an empty message travels
  // as one byte). Returns the id to put in the message's send context.
  uint32_t handed(uint16_t sid, uint64_t wire, uint64_t user);
  // The id the next handed() will return.
  uint32_t next_id() const { return next_id_; }

  // The send callback: `buffer_size` is SO_SNDBUF, `free` what usrsctp says.
  Credits on_buffer_free(uint64_t buffer_size, uint64_t free);

  // A partially reliable message was given up; its bytes count as gone.
  Credits abandoned(uint32_t id);

  // Everything was acknowledged.
  Credits dry();

  void clear();
  uint64_t outstanding() const { return outstanding_; }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    uint32_t id;
    uint16_t sid;
    uint64_t wire_left;
    uint64_t user_left;
  };
  static void credit(Credits& out, uint16_t sid, uint64_t bytes);

  std::deque<Entry> entries_;
  uint64_t outstanding_ = 0;
  uint32_t next_id_ = 1;
};

}  // namespace kelvo::rtc
