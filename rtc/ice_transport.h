#pragma once
// One libnice agent with one stream and one component: with BUNDLE and
// rtcp-mux a peer connection needs a single ICE transport. Net thread only,
// except send().

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "rtc/ice_server_url.h"
#include "rtc/types.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;

namespace kelvo::rtc {

class IceTransport {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void on_local_candidate(std::string line) = 0;  // "candidate:..."
    virtual void on_gathering_done() = 0;
    virtual void on_ice_state(IceState state) = 0;
    virtual void on_ice_datagram(std::span<const uint8_t> datagram) = 0;
  };

  struct Settings {
    bool controlling = true;
    uint16_t port_min = 0;  // 0 and 0: any port
    uint16_t port_max = 0;
    std::vector<std::string> local_addresses;
    bool relay_only = false;
  };

  static Result<std::unique_ptr<IceTransport>> create(GMainContext* ctx, const Settings& settings, Listener& listener);
  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Servers must be set before gathering.
  void set_servers(const std::vector<ResolvedIceServer>& servers);
  Result<void> gather();
  std::string local_ufrag() const;
  std::string local_pwd() const;
  Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  // A line as libnice parses it ("a=candidate:...").
  Result<void> add_remote_candidate(const std::string& nice_line);
  void remote_gathering_done();
  // New local credentials; remote credentials and candidates are cleared,
  // local candidates are kept (and not announced again by libnice).
  Result<void> restart();
  // Every current local candidate, as on_local_candidate gives them.
  std::vector<std::string> local_candidates() const;

  // Test-only: stop answering and sending, as a peer that vanished would.
  void vanish_for_test();
  // Test-only: pretend to send while true (a lossy path).
  void drop_outgoing_for_test(bool drop) { drop_outgoing_.store(drop); }
  // Test-only: fail every send while true, as libnice does before it has a
  // pair to send on.
  void refuse_sends_for_test(bool refuse) { refuse_sends_.store(refuse); }

  // Any thread. Returns false when the datagram could not go out.
  bool send(std::span<const uint8_t> datagram);

 private:
  IceTransport(NiceAgent* agent, unsigned stream, Listener& listener);
  static void on_candidate(NiceAgent*, void* candidate, void* self);
  static void on_gathered(NiceAgent*, unsigned stream, void* self);
  static void on_state(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void on_recv(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf, void* self);

  NiceAgent* agent_;
  unsigned stream_;
  Listener& listener_;
  bool gathering_ = false;
  bool vanished_ = false;
  std::atomic<bool> drop_outgoing_{false};
  std::atomic<bool> refuse_sends_{false};
};

}  // namespace kelvo::rtc
