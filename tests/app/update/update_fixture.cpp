#include "tests/app/update/update_fixture.h"

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "common/crypto.h"
#include "tests/support/update_key/signer.h"

namespace kelvo::app::test_update {

namespace {
void fill(std::uint64_t offset, char* buffer, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) buffer[i] = artifact_byte(offset + i);
}
}  // namespace

std::string artifact_sha256(std::uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    fill(off, buf.data(), n);
    EVP_DigestUpdate(ctx, buf.data(), n);
    off += n;
  }
  Sha256Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return to_hex(d);
}

HttpReply streamed_artifact(std::uint64_t size, std::shared_ptr<std::atomic<std::uint64_t>> sent,
                            std::optional<std::string> announced) {
  HttpReply r;
  r.content_type = "application/octet-stream";
  r.stream_length = size;
  r.content_length = std::move(announced);
  r.body_stream = [size, sent](std::uint64_t offset, char* buffer, std::size_t cap) -> std::size_t {
    if (offset >= size) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size - offset));
    fill(offset, buffer, n);
    if (sent) *sent += n;
    return n;
  };
  return r;
}

UpdateFixture::UpdateFixture() {
  config.base_url = service.http_url();
  config.profile.stall_timeout = std::chrono::seconds(2);
  config.timings.installer_exit_delay = std::chrono::milliseconds(400);
  config.local_folder = [this]() -> std::optional<std::filesystem::path> { return folder(); };
  config.exit_process = [this](int) { ++exits; };
}

void UpdateFixture::publish(std::uint64_t build, const std::string& url, const std::string& sha256,
                            const std::string& version, const std::string& notes) {
  service.route("GET", "/downloads/latest-envelope.json",
                HttpReply{.body = kelvo::test::envelope_json(kelvo::test::sign_manifest(
                              kelvo::test::manifest_json(build, url, sha256, version, notes)))});
}

void UpdateFixture::serve_artifact(HttpReply reply, const std::string& path) {
  service.route("GET", path, std::move(reply));
}

}  // namespace kelvo::app::test_update
