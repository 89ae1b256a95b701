#pragma once
// The closed set of requests that the embedded page sends, and their strict
// decoder. The page's "uiReady" notice is not one of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kelvo::app {

namespace req {
struct Status {};
struct SignIn {
  std::string email, password, name, code;
};
struct SignOut {};
struct StartAgent {};
struct StopAgent {};
struct StartMayday {
  std::string access;
};
struct MaydayStatus {};
struct RespondMayday {
  std::string requestId, approvalNonce, stage;
  bool allow = false;
  std::uint64_t generation = 0;
};
struct RotateMayday {};
struct StopMayday {};
struct OpenMaydayScanner {};
struct OpenHome {};
struct CheckUpdate {};
struct InstallUpdate {
  std::uint64_t expectedBuild = 0;
};
struct UpdateInstallStatus {};
struct Hosts {};
struct RemoveHost {
  std::string deviceId;
};
struct PowerHost {
  std::string deviceId, action;
};
struct OpenViewer {
  std::string deviceId, name;
};
struct RemoteInstallProbe {
  std::string host;
  std::uint16_t port = 22;
};
struct RemoteInstallClaim {
  std::string host;
  std::uint16_t port = 22;
  std::string username, password, expectedFingerprint, platform, reauthPassword, code;
};
struct SetAutostart {
  bool on = false;
};
struct Fleet {
  std::string op;
  nlohmann::json body;
};
}  // namespace req

// In the order of the wire tags' list (the index is the alternative's number).
using Req = std::variant<req::Status, req::SignIn, req::SignOut, req::StartAgent, req::StopAgent, req::StartMayday,
                         req::MaydayStatus, req::RespondMayday, req::RotateMayday, req::StopMayday,
                         req::OpenMaydayScanner, req::OpenHome, req::CheckUpdate, req::InstallUpdate,
                         req::UpdateInstallStatus, req::Hosts, req::RemoveHost, req::PowerHost, req::OpenViewer,
                         req::RemoteInstallProbe, req::RemoteInstallClaim, req::SetAutostart, req::Fleet>;

// The wire tag ("cmd") of an alternative.
std::string_view req_tag(const Req& request);

// One message text to a request, or the one-line reason it is refused.
Result<Req> decode_req(std::string_view text);

}  // namespace kelvo::app
