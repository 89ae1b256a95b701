#include "agent/base/server_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace kelvo::agent {
namespace {

using nlohmann::json;

struct DecodeCase {
  const char* document;
  ServerMessage expected;
};

TEST(DecodeServerMessage, ReadsEachVariantByItsRules) {
  const DecodeCase cases[] = {
      // Not an object, no tag, or a tag that matches no text exactly.
      {R"([{"t":"incoming"}])", Unknown{}},
      {R"("incoming")", Unknown{}},
      {"5", Unknown{}},
      {"null", Unknown{}},
      {"{}", Unknown{}},
      {R"({"t":5})", Unknown{}},
      {R"({"t":null,"session":"s"})", Unknown{}},
      {R"({"t":"Incoming"})", Unknown{}},
      {R"({"t":"incoming "})", Unknown{}},
      {R"({"t":"rpc-result"})", Unknown{}},
      {R"({"T":"incoming"})", Unknown{}},

      // "incoming": defaults, and JSON-value fields that are present but null.
      {R"({"t":"incoming"})", Incoming{}},
      {R"({"t":"incoming","iceServers":null})", Incoming{.ice_servers = nullptr}},
      {R"({"t":"incoming","capabilities":null,"scopes":null})",
       Incoming{.capabilities = json(nullptr), .scopes = json(nullptr)}},
      {R"({"t":"incoming","session":"abc","requestId":"r1","approvalNonce":"n1",
           "iceServers":[{"urls":"stun:x"}],"mode":"files","res":"1280x720","monitor":2,
           "monitorId":"win-monitor:00","requireApproval":false,"capabilities":["view"],
           "scopes":{"all":true},"extra":1})",
       Incoming{.session = "abc",
                .request_id = "r1",
                .approval_nonce = "n1",
                .ice_servers = json::array({{{"urls", "stun:x"}}}),
                .mode = "files",
                .res = "1280x720",
                .monitor = 2,
                .monitor_id = "win-monitor:00",
                .require_approval = false,
                .capabilities = json::array({"view"}),
                .scopes = json{{"all", true}}}},
      // Wrong types fall back to the defaults.
      {R"({"t":"incoming","session":7,"mode":null,"res":[1],"requireApproval":1})", Incoming{}},

      // Unsigned fields: only integers from 0 to 2^64-1.
      {R"({"t":"incoming","monitor":-1})", Incoming{}},
      {R"({"t":"incoming","monitor":1.0})", Incoming{}},
      {R"({"t":"incoming","monitor":1e2})", Incoming{}},
      {R"({"t":"incoming","monitor":"2"})", Incoming{}},
      {R"({"t":"incoming","monitor":true})", Incoming{}},
      {R"({"t":"incoming","monitor":0})", Incoming{.monitor = 0}},
      {R"({"t":"incoming","monitor":18446744073709551615})",
       Incoming{.monitor = std::numeric_limits<std::uint64_t>::max()}},
      {R"({"t":"incoming","monitor":18446744073709551616})", Incoming{}},

      // Booleans only from true and false.
      {R"({"t":"prefs","requireApproval":"true"})", Prefs{}},
      {R"({"t":"prefs","requireApproval":1})", Prefs{}},
      {R"({"t":"prefs","requireApproval":true})", Prefs{.require_approval = true}},
      {R"({"t":"prefs","requireApproval":false})", Prefs{.require_approval = false}},

      {R"({"t":"registered"})", Registered{}},
      {R"({"t":"registered","deviceId":"d","code":"123456","requireApproval":true,"scanToken":"s",
           "resumeToken":"r","expiresAt":1700000000,"joinUrl":"https://j","scopes":["view"],"protocol":2})",
       Registered{.device_id = "d",
                  .code = "123456",
                  .require_approval = true,
                  .scan_token = "s",
                  .resume_token = "r",
                  .expires_at = 1700000000,
                  .join_url = "https://j",
                  .scopes = json::array({"view"}),
                  .protocol = 2}},
      {R"({"t":"registered","expiresAt":-5,"protocol":2.5,"scopes":null})",
       Registered{.scopes = json(nullptr)}},

      // MAYDAY approval: helper read only from an object.
      {R"({"t":"mayday-approval-request","helper":5})", MaydayApprovalRequest{}},
      {R"({"t":"mayday-approval-request","helper":{"email":7,"verified":"true"}})", MaydayApprovalRequest{}},
      {R"({"t":"mayday-approval-request","requestId":"q","approvalNonce":"n",
           "helper":{"email":"h@x","verified":true},"scopes":["view","control"],"expiresAt":60})",
       MaydayApprovalRequest{.request_id = "q",
                             .approval_nonce = "n",
                             .helper = {.email = "h@x", .verified = true},
                             .scopes = json::array({"view", "control"}),
                             .expires_at = 60}},
      {R"({"t":"mayday-approval-cancelled","requestId":"q","approvalNonce":"n","code":"c","reason":"timeout"})",
       MaydayApprovalCancelled{.request_id = "q", .approval_nonce = "n", .code = "c", .reason = "timeout"}},
      {R"({"t":"mayday-approval-cancelled"})", MaydayApprovalCancelled{}},

      {R"({"t":"signal","session":"s","data":{"kind":"answer","sdp":"v=0"}})",
       Signal{.session = "s", .data = {{"kind", "answer"}, {"sdp", "v=0"}}}},
      {R"({"t":"signal"})", Signal{}},
      {R"({"t":"peer-gone","session":"s","reason":"left"})", PeerGone{.session = "s", .reason = "left"}},
      {R"({"t":"peer-gone","session":"s","reason":3})", PeerGone{.session = "s"}},
      {R"({"t":"power","action":"reboot","idempotencyKey":"k","idempotencyNamespace":"ns"})",
       Power{.action = "reboot", .idempotency_key = "k", .idempotency_namespace = "ns"}},
      // The namespace is read only under its wire key.
      {R"({"t":"update","idempotencyKey":"k","namespace":"ns"})", Update{.idempotency_key = "k"}},

      {R"({"t":"rpc","id":7,"op":"ls"})", Rpc{{.id = "", .op = "ls", .args = nullptr}}},
      {R"({"t":"rpc","id":"r","op":"exec","args":{"cmd":"x"}})",
       Rpc{{.id = "r", .op = "exec", .args = {{"cmd", "x"}}}}},

      {R"({"t":"error","message":"bad","code":"rate","retryAfter":30,"inviteActive":true})",
       ServiceError{.message = "bad", .code = "rate", .retry_after = 30, .invite_active = true}},
      {R"({"t":"error","retryAfter":-30,"inviteActive":"yes"})", ServiceError{}},
      {R"({"t":"mayday-revoked","reason":"x"})", MaydayRevoked{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const ServerMessage got = decode_server_message(json::parse(c.document));
    EXPECT_EQ(got.index(), c.expected.index());
    EXPECT_TRUE(got == c.expected);
  }
}

// Documents built in code hold non-negative numbers as signed integers; they
// are still JSON integers in range.
TEST(DecodeServerMessage, SignedNonNegativeIntegerIsUnsigned) {
  const json doc = {{"t", "incoming"}, {"monitor", 3}, {"requireApproval", true}};
  ASSERT_TRUE(doc["monitor"].is_number_integer() && !doc["monitor"].is_number_unsigned());
  EXPECT_TRUE(decode_server_message(doc) == ServerMessage(Incoming{.monitor = 3, .require_approval = true}));
  EXPECT_TRUE(decode_server_message(json{{"t", "incoming"}, {"monitor", -3}}) == ServerMessage(Incoming{}));
}

struct PayloadCase {
  const char* data;
  SignalPayload expected;
};

TEST(DecodeSignalPayload, ReadsAnswersAndCandidates) {
  const PayloadCase cases[] = {
      {R"({"kind":"answer","sdp":"v=0\r\n"})", Answer{"v=0\r\n"}},
      {R"({"kind":"answer"})", Ignored{}},
      {R"({"kind":"answer","sdp":null})", Ignored{}},
      {R"({"kind":"offer","sdp":"v=0"})", Ignored{}},
      {R"({"kind":"Answer","sdp":"v=0"})", Ignored{}},
      {R"({"sdp":"v=0"})", Ignored{}},
      {R"({"kind":5})", Ignored{}},
      {"null", Ignored{}},
      {R"([{"kind":"answer","sdp":"v=0"}])", Ignored{}},

      {R"({"kind":"ice","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host",
           "sdpMid":"0","sdpMLineIndex":0}})",
       IceCandidate{.candidate = "candidate:1 1 udp 1 1.2.3.4 5 typ host", .sdp_mid = "0", .sdp_mline_index = 0}},
      {R"({"kind":"ice","candidate":{"sdpMLineIndex":65537}})", IceCandidate{.sdp_mline_index = 1}},
      {R"({"kind":"ice","candidate":{"sdpMLineIndex":18446744073709551615}})",
       IceCandidate{.sdp_mline_index = 0xFFFF}},
      {R"({"kind":"ice","candidate":{"candidate":1,"sdpMid":2,"sdpMLineIndex":-1}})", IceCandidate{}},
      {R"({"kind":"ice","candidate":{"sdpMLineIndex":1.0}})", IceCandidate{}},
      // End of candidates: an empty candidate is still handed on.
      {R"({"kind":"ice","candidate":{"candidate":""}})", IceCandidate{}},
      // Present but not an object: every part takes its missing value.
      {R"({"kind":"ice","candidate":"candidate:1"})", IceCandidate{}},
      {R"({"kind":"ice","candidate":null})", IceCandidate{}},
      {R"({"kind":"ice"})", Ignored{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const SignalPayload got = decode_signal_payload(json::parse(c.data));
    EXPECT_EQ(got.index(), c.expected.index());
    EXPECT_TRUE(got == c.expected);
  }
}

}  // namespace
}  // namespace kelvo::agent
