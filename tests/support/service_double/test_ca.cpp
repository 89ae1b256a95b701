#include "tests/support/service_double/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace kelvo::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

CertPtr new_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  check(serial_ok, "serial");
  // An hour back covers clock skew between the certificate and the check.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  return cert;
}

std::string certificate_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

bool looks_like_ip(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace

struct TestCa::Keys {
  KeyPtr ca_key;
  CertPtr ca_cert;
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->ca_key = new_key();
  keys_->ca_cert = new_certificate(keys_->ca_key.get(), "Kelvo test CA");
  X509* ca = keys_->ca_cert.get();
  check(X509_set_issuer_name(ca, X509_get_subject_name(ca)) == 1, "issuer");
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, keys_->ca_key.get(), EVP_sha256()) > 0, "sign CA");
  ca_pem_ = certificate_pem(ca);

  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-test-ca-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
  dir_ = pattern;
  ca_file_ = dir_ / "ca.pem";
  {
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_pem_;
    check(out.good(), "write CA file");
  }
  ::chmod(ca_file_.c_str(), 0600);
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

ServerCertificate TestCa::issue(const std::vector<std::string>& names) const {
  check(!names.empty(), "a server certificate needs a name");
  KeyPtr key = new_key();
  CertPtr cert = new_certificate(key.get(), names.front());
  X509* c = cert.get();
  X509* ca = keys_->ca_cert.get();
  check(X509_set_issuer_name(c, X509_get_subject_name(ca)) == 1, "issuer");
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ',';
    san += (looks_like_ip(n) ? "IP:" : "DNS:") + n;
  }
  add_extension(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(c, ca, NID_key_usage, "critical,digitalSignature");
  add_extension(c, ca, NID_ext_key_usage, "serverAuth");
  add_extension(c, ca, NID_subject_alt_name, san);
  add_extension(c, ca, NID_authority_key_identifier, "keyid:always");
  check(X509_sign(c, keys_->ca_key.get(), EVP_sha256()) > 0, "sign server certificate");
  return {certificate_pem(c), key_pem(key.get())};
}

}  // namespace kelvo::test
