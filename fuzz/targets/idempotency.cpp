// Side-effect result records read back from disk, and the canonical JSON that
// request bindings hash. Canonical text must itself parse and be a fixed point.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/fleet/canonical_json.h"
#include "agent/fleet/idempotency.h"
#include "common/json.h"

using namespace kelvo;
using namespace kelvo::agent::fleet;

namespace {
const std::filesystem::path& record_path() {
  static const std::filesystem::path path = [] {
    // Memory-backed when there is one: a write per input.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto dir = base / ("kelvo-fuzz-idem-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir / "result.json";
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(record_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const nlohmann::json args = {{"path", "C:\\x"}, {"idempotencyKey", "k"}};
  (void)read_side_effect_result(record_path(), idempotency_binding("files.delete", args));

  Result<nlohmann::json> document = parse_json_strict(text, 64);
  if (!document) return 0;
  const std::string canonical = canonical_json(*document);
  Result<nlohmann::json> reparsed = parse_json_strict(canonical, 64);
  if (!reparsed) abort();
  if (canonical_json(*reparsed) != canonical) abort();
  if (document->is_object()) (void)idempotency_binding("fleet.exec", *document);
  return 0;
}
