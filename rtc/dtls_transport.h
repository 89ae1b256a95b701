#pragma once
// DTLS 1.2 over the ICE transport (with the DTLS-SRTP extension offered).
// The peer's certificate must match one of the fingerprints of the remote
// description; anything else fails the handshake. Net thread only.

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/certificate.h"
#include "rtc/sdp_answer.h"

typedef struct _GMainContext GMainContext;

namespace kelvo::rtc {

class IceTransport;

class DtlsTransport {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void on_dtls_connected() = 0;
    virtual void on_dtls_data(std::span<const uint8_t> record) = 0;
    virtual void on_dtls_closed() = 0;  // the peer's close_notify
    virtual void on_dtls_failed(const std::string& why) = 0;
  };
  enum class Role { Client, Server };

  DtlsTransport(GMainContext* ctx, const Certificate& cert, IceTransport& ice, Listener& listener);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  Result<void> start(Role role, std::vector<sdp::Fingerprint> expected);
  // The client starts its handshake once ICE can carry it; datagrams that
  // ICE could not send yet leave now.
  void on_ice_connected();
  void receive(std::span<const uint8_t> datagram);
  Result<void> send(std::span<const uint8_t> data);
  // Sends close_notify; nothing is sent or delivered afterwards.
  void shutdown();

  bool started() const { return ssl_ != nullptr; }
  bool connected() const { return connected_; }
  Role role() const { return role_; }
  size_t data_mtu() const;
  // After the handshake: the negotiated SRTP profile's OpenSSL name ("" if
  // none) and the RFC 5764 keying material.
  std::string srtp_profile_name() const;
  Result<std::vector<uint8_t>> export_srtp_material(size_t length) const;
  // Test-only: this end asks to renegotiate, as a hostile peer would.
  void renegotiate_for_test();

  // The write of the outgoing datagram BIO (OpenSSL calls it, no one else).
  static int sink_write(BIO* bio, const char* data, int len);

 private:
  static int verify(int preverify, X509_STORE_CTX* store);
  static void on_info(const SSL* ssl, int where, int ret);
  void handshake();
  void read_records();
  void arm_timer();
  void cancel_timer();
  void fail(const std::string& why);
  static int on_timer(void* self);

  GMainContext* ctx_;
  const Certificate& cert_;
  IceTransport& ice_;
  Listener& listener_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  Role role_ = Role::Server;
  std::vector<sdp::Fingerprint> expected_;
  bool fingerprint_mismatch_ = false;
  bool ice_connected_ = false;
  bool connected_ = false;
  bool done_ = false;  // closed, failed or shut down
  bool renegotiation_seen_ = false;
  unsigned timer_ = 0;
  // A flight written before ICE had a pair to send on (the server answering
  // an early ClientHello). The peer's resends of its own flight do not make
  // the server resend, so without this the handshake waits for our 1 s timer.
  std::vector<std::vector<uint8_t>> held_;
  size_t held_bytes_ = 0;
};

}  // namespace kelvo::rtc
