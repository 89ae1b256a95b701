#pragma once
// A throw-away certificate authority made at run time for TLS tests: one CA
// certificate and one server certificate signed by it. Nothing is installed
// anywhere; the CA's PEM file lives in a private temporary folder that is
// removed with the object, and a test hands its path to the agent through the
// environment.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::test {

struct ServerCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  // Throws std::runtime_error when OpenSSL fails (a broken test machine).
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate whose subject alternative names are exactly these:
  // each entry is a DNS name or, when it parses as one, an IP address.
  ServerCertificate issue(const std::vector<std::string>& names) const;

  const std::string& ca_pem() const { return ca_pem_; }
  // The CA certificate as a PEM file (0600, in a 0700 folder).
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string ca_pem_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace kelvo::test
