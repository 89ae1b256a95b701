#pragma once
// SRTP/SRTCP sessions keyed from the DTLS-SRTP exporter (RFC 5764), and the
// first-byte demultiplexer that sits next to DTLS on the one ICE component
// (RFC 7983, rtcp-mux per RFC 5761).
//
// Two libsrtp sessions: tx (any outbound SSRC) and rx (any inbound SSRC),
// because one session refuses both. Each has its own mutex: the RTP write
// path protects on the caller's thread while sender reports and NACK
// retransmits come from the net thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace kelvo::rtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

// OpenSSL's profile names ("SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM").
Result<SrtpProfile> srtp_profile_from_name(std::string_view name);
size_t srtp_key_length(SrtpProfile p);
size_t srtp_salt_length(SrtpProfile p);
// Bytes to ask the exporter for: client key | server key | client salt | server salt.
size_t srtp_exporter_length(SrtpProfile p);

struct SrtpKeys {
  std::vector<uint8_t> tx;  // our key followed by our salt
  std::vector<uint8_t> rx;  // the peer's key followed by its salt
};

// Our tx key is the key of our own DTLS role.
Result<SrtpKeys> split_srtp_keys(SrtpProfile p, std::span<const uint8_t> exporter, bool dtls_client);

enum class DatagramKind { Dtls, Rtp, Rtcp, Other };
DatagramKind classify_datagram(std::span<const uint8_t> d);

class SrtpTransport {
 public:
  // Spare room protect needs past the packet (SRTP_MAX_TRAILER_LEN + 4).
  static constexpr size_t kMaxTrailer = 148;
  // Remote SSRCs whose SRTCP is decrypted. libsrtp keeps a stream per SSRC
  // and searches them on every packet, so a peer sending from endless new
  // SSRCs would make each packet dearer; past this many, a packet from a new
  // SSRC is dropped before decryption. A viewer uses one or two.
  static constexpr size_t kMaxRemoteRtcpSsrcs = 8;

  static Result<std::unique_ptr<SrtpTransport>> create(SrtpProfile profile, const SrtpKeys& keys);
  ~SrtpTransport();
  SrtpTransport(const SrtpTransport&) = delete;
  SrtpTransport& operator=(const SrtpTransport&) = delete;

  SrtpProfile profile() const { return profile_; }

  // In place: the vector grows by the trailer (protect) or shrinks to the
  // plain packet (unprotect). On error it is left as it was given.
  Result<void> protect_rtp(std::vector<uint8_t>& packet);
  // Protects the first `length` bytes of `buffer` in place (the buffer needs
  // kMaxTrailer spare bytes) and returns the protected size.
  Result<size_t> protect_rtp(std::span<uint8_t> buffer, size_t length);
  Result<void> protect_rtcp(std::vector<uint8_t>& packet);
  Result<void> unprotect_rtp(std::vector<uint8_t>& packet);
  Result<void> unprotect_rtcp(std::vector<uint8_t>& packet);

  // Whether libsrtp holds receive state for `ssrc` (tests count it).
  bool has_rx_stream(uint32_t ssrc);

 private:
  explicit SrtpTransport(SrtpProfile p) : profile_(p) {}

  SrtpProfile profile_;
  std::mutex tx_mutex_;
  std::mutex rx_mutex_;
  srtp_ctx_t* tx_ = nullptr;
  srtp_ctx_t* rx_ = nullptr;
  std::vector<uint32_t> rx_rtcp_ssrcs_;  // under rx_mutex_
};

}  // namespace kelvo::rtc
