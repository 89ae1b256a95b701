// Viewer messages on the "control" channel, handled over a fake channel with
// every outside service recording (the control tests' harness). Each record
// (fuzz/support/records.h) is one message: kind 'B' arrives as binary,
// anything else as text. The first record's kind byte also takes
// capabilities away (bit 0 view, 1 control, 2 clipboard, 3 power, 4
// printing), so the gates are fuzzed too. One monitor for the whole run:
// the video pipelines a message reaches live for the process.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/records.h"
#include "tests/agent/control/control_harness.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = fuzz::split_records(data, size, 32);
  if (records.empty()) return 0;
  agent::CapabilitySet caps = test::all_capabilities();
  const uint8_t revoke = records.front().kind;
  if (revoke & 0x01) caps.view = false;
  if (revoke & 0x02) caps.control = false;
  if (revoke & 0x04) caps.clipboard = false;
  if (revoke & 0x08) caps.power = false;
  if (revoke & 0x10) caps.printing = false;
  test::HandlerHarness harness(7, caps);
  for (const auto& record : records) {
    rtc::Message message;
    message.bytes.assign(record.bytes.begin(), record.bytes.end());
    message.is_text = record.kind != 'B';
    agent::control_message_handler(harness.context, message);
  }
  (void)harness.channel.take();
  return 0;
}
