#pragma once
// Remote claims: enrolling this computer without typing the account's
// password on it. `remote-claim-request` makes a pending claim (an id and a
// secret proof, kept in remote-claim.json) and prints the id with the proof's
// SHA-256; once the account owner has approved it with the service,
// `remote-claim-complete` sends the proof and writes agent.json.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/program/service_url.h"
#include "common/asio.h"
#include "common/result.h"

namespace kelvo::agent {

// agent_config_dir() / "remote-claim.json".
std::filesystem::path remote_claim_path();

// Creates the claim, writes remote-claim.json (0600, folder 0700, the proof
// protected for this user) and prints {"claimId":...,"name":...,"proofHash":...}.
Result<void> remote_claim_request(const std::vector<std::string>& args);

// Sends the pending claim's proof to the service. Until the claim is
// approved this fails with "remote enrollment is not ready: ..." and keeps the
// claim file; on success agent.json is written and the claim file removed.
awaitable<Result<void>> complete_remote_claim(std::vector<std::string> args, AccountServiceLimits limits = {});

}  // namespace kelvo::agent
