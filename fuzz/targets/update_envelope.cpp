// The update check's answer as the app reads it: the envelope, its
// signature check against the built-in key (here the tests' key), the
// manifest inside it and the release drawn from that. The first byte says
// what the rest is:
//   0  the envelope body as served;
//   1  a manifest, signed here with the test key and put in an envelope, so
//      the manifest reader and the release checks are reached;
//   2  an artifact URL and the service's base URL, split at the first "\n";
//   3  the lenient Base64 text of the envelope's members;
//   4  a "content-length" value of the answer's head (second byte: status).
// Checks: a manifest signed with the built-in key is never refused as
// unsigned, and what the lenient Base64 decodes encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/update/update_check.h"
#include "app/update/update_envelope.h"
#include "common/crypto.h"
#include "tests/support/update_key/signer.h"

using namespace kelvo;
using namespace kelvo::app;

namespace {

constexpr std::string_view kBase = "https://kelvo.example";

void release(std::string_view body) {
  auto r = release_from_envelope(body, kBase);
  if (r) (void)update_reply_object(*r, UpdateConfig{.base_url = std::string(kBase)});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: release(rest); break;
    case 1: {
      const std::string body = test::envelope_json(test::sign_manifest(std::string(rest)));
      auto verified = verify_update_envelope(body);
      if (!verified && verified.error().message().find("not signed") != std::string::npos) abort();
      release(body);
      break;
    }
    case 2: {
      const auto nl = rest.find('\n');
      (void)resolve_trusted_update_url(rest.substr(0, nl), nl == std::string_view::npos ? kBase : rest.substr(nl + 1));
      break;
    }
    case 3:
      if (auto bytes = decode_base64(rest)) {
        if (decode_base64(base64_encode(*bytes)) != *bytes) abort();
      }
      break;
    default: {
      if (rest.empty()) break;
      static constexpr long kStatuses[] = {200, 204, 301, 404, 500, 0, 399, 400};
      const HttpHeaders headers{{"content-type", "application/json"}, {"content-length", std::string(rest.substr(1))}};
      (void)check_update_head(kStatuses[static_cast<unsigned char>(rest[0]) % 8], headers, kEnvelopeLimit);
      break;
    }
  }
  return 0;
}
