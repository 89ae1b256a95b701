#pragma once
// The update signing key compiled into this program. Its value comes from
// the build: the release key set in KELVO_UPDATE_SIGNING_KEY, a key made when
// the build was configured (its private half thrown away), or in test
// programs the test key. No other key is ever used.

#include "app/update/update_envelope.h"

namespace kelvo::app {

const Ed25519PublicKey& update_signing_key();

}  // namespace kelvo::app
