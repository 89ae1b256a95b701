#pragma once
// The service's messages on the signaling connection, decoded from their JSON
// document. Decoding never fails: what it does not recognise is `Unknown`,
// which every consumer ignores. Each message owns copies of what it took.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kelvo::agent {

// "registered": fields of both modes; run mode reads only require_approval,
// MAYDAY reads the invitation fields.
struct Registered {
  std::optional<std::string> device_id{};
  std::optional<std::string> code{};
  std::optional<bool> require_approval{};
  std::optional<std::string> scan_token{};
  std::optional<std::string> resume_token{};
  std::optional<std::uint64_t> expires_at{};
  std::optional<std::string> join_url{};
  std::optional<nlohmann::json> scopes{};
  std::optional<std::uint64_t> protocol{};
  bool operator==(const Registered&) const = default;
};

struct Prefs {
  std::optional<bool> require_approval{};
  bool operator==(const Prefs&) const = default;
};

struct Incoming {
  std::string session{};
  std::optional<std::string> request_id{};
  std::optional<std::string> approval_nonce{};
  nlohmann::json ice_servers = nlohmann::json::array();
  std::string mode = "full";  // "files" asks for a file-transfer-only session
  std::optional<std::string> res{};
  std::optional<std::uint64_t> monitor{};
  std::optional<std::string> monitor_id{};
  std::optional<bool> require_approval{};
  std::optional<nlohmann::json> capabilities{};
  std::optional<nlohmann::json> scopes{};
  bool operator==(const Incoming&) const = default;
};

struct MaydayHelper {
  std::string email{};
  bool verified = false;
  bool operator==(const MaydayHelper&) const = default;
};

struct MaydayApprovalRequest {
  std::string request_id{};
  std::string approval_nonce{};
  MaydayHelper helper{};
  nlohmann::json scopes{};  // null when missing
  std::optional<std::uint64_t> expires_at{};
  bool operator==(const MaydayApprovalRequest&) const = default;
};

struct MaydayApprovalCancelled {
  std::string request_id{};
  std::optional<std::string> approval_nonce{};
  std::optional<std::string> code{};
  std::string reason{};
  bool operator==(const MaydayApprovalCancelled&) const = default;
};

struct Signal {
  std::string session{};
  nlohmann::json data{};  // null when missing; see decode_signal_payload
  bool operator==(const Signal&) const = default;
};

struct PeerGone {
  std::string session{};
  std::optional<std::string> reason{};
  bool operator==(const PeerGone&) const = default;
};

struct Power {
  std::string action{};
  std::optional<std::string> idempotency_key{};
  std::optional<std::string> idempotency_namespace{};
  bool operator==(const Power&) const = default;
};

// A remote operation: `id` is echoed in the reply, `op` names the fleet
// operation, `args` go to it unchanged.
struct RpcRequest {
  std::string id{};
  std::string op{};
  nlohmann::json args{};  // null when missing
  bool operator==(const RpcRequest&) const = default;
};

struct Rpc {
  RpcRequest request{};
  bool operator==(const Rpc&) const = default;
};

struct Update {
  std::optional<std::string> idempotency_key{};
  std::optional<std::string> idempotency_namespace{};
  bool operator==(const Update&) const = default;
};

// "error" on the wire; named apart from kelvo::Error.
struct ServiceError {
  std::string message{};
  std::optional<std::string> code{};
  std::optional<std::uint64_t> retry_after{};  // seconds
  std::optional<bool> invite_active{};
  bool operator==(const ServiceError&) const = default;
};

struct MaydayRevoked {
  bool operator==(const MaydayRevoked&) const = default;
};

struct Unknown {
  bool operator==(const Unknown&) const = default;
};

using ServerMessage = std::variant<Registered, Prefs, Incoming, MaydayApprovalRequest, MaydayApprovalCancelled,
                                   Signal, PeerGone, Power, Rpc, Update, ServiceError, MaydayRevoked, Unknown>;

ServerMessage decode_server_message(const nlohmann::json& document);

// The part of a "signal" payload the agent reads: the viewer's answer and its
// trickled ICE candidates. Every other kind ("offer" included) is ignored.
struct Answer {
  std::string sdp{};
  bool operator==(const Answer&) const = default;
};

struct IceCandidate {
  std::string candidate{};
  std::optional<std::string> sdp_mid{};
  std::optional<std::uint16_t> sdp_mline_index{};
  bool operator==(const IceCandidate&) const = default;
};

struct Ignored {
  bool operator==(const Ignored&) const = default;
};

using SignalPayload = std::variant<Answer, IceCandidate, Ignored>;

SignalPayload decode_signal_payload(const nlohmann::json& data);

}  // namespace kelvo::agent
