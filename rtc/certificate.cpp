#include "rtc/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "common/log.h"

namespace kelvo::rtc {

sdp::Fingerprint fingerprint_of(X509* cert) {
  sdp::Fingerprint fp{};
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), fp.data(), &len);
  return fp;
}

Certificate Certificate::generate() {
  Certificate c;
  c.key_ = EVP_EC_gen("P-256");
  c.cert_ = X509_new();
  if (!c.key_ || !c.cert_) {
    // Without a key the process cannot run a single DTLS session.
    LOG_ERROR("rtc::dtls", "cannot create the DTLS certificate");
    std::abort();
  }
  X509_set_version(c.cert_, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c.cert_), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(c.cert_), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert_), 30L * 24 * 3600);
  X509_set_pubkey(c.cert_, c.key_);
  X509_NAME* name = X509_get_subject_name(c.cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kelvo"), -1, -1, 0);
  X509_set_issuer_name(c.cert_, name);
  if (X509_sign(c.cert_, c.key_, EVP_sha256()) <= 0) {
    LOG_ERROR("rtc::dtls", "cannot sign the DTLS certificate");
    std::abort();
  }
  c.fingerprint_ = fingerprint_of(c.cert_);
  c.fingerprint_text_ = sdp::format_fingerprint(c.fingerprint_);
  return c;
}

Certificate::Certificate(Certificate&& o) noexcept
    : cert_(o.cert_), key_(o.key_), fingerprint_(o.fingerprint_), fingerprint_text_(std::move(o.fingerprint_text_)) {
  o.cert_ = nullptr;
  o.key_ = nullptr;
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace kelvo::rtc
