#pragma once
// The desktop's secret store for one generic credential, named by its target
// ("Kelvo/account"): store, look up and clear. The Linux store is the Secret
// Service (libsecret) on the session bus; there is no plain-file fallback, so
// without a Secret Service every call fails.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::platform {

// What a lookup found.
struct StoredCredential {
  // The credential's bytes; nullopt when none can be read without asking the user.
  std::optional<std::string> secret;
  // The credential is there but its keyring is locked: it may be read once
  // the user unlocks the keyring.
  bool locked = false;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Replaces the credential with `secret`. The error is the store's own text.
  virtual Result<void> store(std::string_view secret) = 0;
  // The credential, never asking the user (a locked keyring is reported,
  // not unlocked).
  virtual Result<StoredCredential> lookup() = 0;
  // Removes the credential; removing one that is not there succeeds.
  virtual Result<void> clear() = 0;
};

// The Secret Service item with attribute "target" = `target`, labelled with
// the target, in the default collection.
std::unique_ptr<CredentialStore> create_credential_store(std::string target);

}  // namespace kelvo::platform
