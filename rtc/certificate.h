#pragma once
// The process's DTLS identity: an ECDSA P-256 key with a self-signed
// certificate, made once. Peers pin it through the SDP fingerprint.

#include <openssl/types.h>

#include <string>

#include "rtc/sdp_answer.h"

namespace kelvo::rtc {

class Certificate {
 public:
  // Generates a fresh key and certificate (valid from a day ago for 30 days).
  static Certificate generate();
  ~Certificate();
  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate&&) = delete;
  Certificate(const Certificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const sdp::Fingerprint& fingerprint() const { return fingerprint_; }
  const std::string& fingerprint_text() const { return fingerprint_text_; }

 private:
  Certificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  sdp::Fingerprint fingerprint_{};
  std::string fingerprint_text_;
};

// The sha-256 digest of a certificate.
sdp::Fingerprint fingerprint_of(X509* cert);

}  // namespace kelvo::rtc
