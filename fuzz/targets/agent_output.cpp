// The run child's standard output as the app's reader takes it: the agent's
// log with the two tag lines it acts on. Records (support/records.h) are the
// reads, each led by a byte that is ignored; the stream's end follows the
// last. Checks: the lines do not depend on where the reads were cut, and a
// tag is acted on only for a whole line equal to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/agent_child/output_reader.h"
#include "fuzz/support/records.h"

using namespace kelvo::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = kelvo::fuzz::split_records(data, size);
  std::string whole;
  for (const auto& r : records) whole.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());

  AgentLineSplitter once;
  std::vector<std::string> expected = once.feed(whole);
  for (auto& line : once.finish()) expected.push_back(std::move(line));

  AgentLineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& r : records) {
    for (auto& line : splitter.feed({reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()})) {
      lines.push_back(std::move(line));
    }
  }
  for (auto& line : splitter.finish()) lines.push_back(std::move(line));
  if (lines != expected) abort();

  int enroll = 0, update = 0, tags = 0;
  AgentOutputHandlers handlers{[&enroll] { ++enroll; }, [&update] { return ++update % 2 == 0; },
                               [](const std::string&) {}};
  for (const auto& line : lines) {
    if (line == kEnrollRequiredLine || line == kUpdateNowLine) ++tags;
    if (!handle_agent_line(line, handlers)) break;
  }
  if (enroll + update > tags) abort();
  return 0;
}
