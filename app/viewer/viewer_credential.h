#pragma once
// The viewer session credential: what the service issues for one computer and
// what a viewer window hands to the service's viewer page. Never stored on
// disk and never logged.

#include <string>
#include <string_view>

#include "common/result.h"

namespace kelvo::app {

struct ViewerCredential {
  std::string ticket;
  std::string deviceId;
  std::string refreshId;
  std::string refreshToken;
  double refreshExpiresAt = 0;
};

// A JSON object holding all five members with their types (texts and one
// number); other members are ignored, a member given twice, a missing member
// or a wrong type is an error naming the member. Nothing is checked for
// emptiness here.
Result<ViewerCredential> decode_viewer_credential(std::string_view json_text);

// The number as the credential's JSON forms write it: the shortest decimal
// that reads back to the same value, ".0" after an integral value, "null"
// when the value is not finite.
std::string credential_number(double value);

// The standard-input form: compact JSON, members in the order ticket,
// deviceId, refreshId, refreshToken, refreshExpiresAt. Fails only when a
// text cannot be written as JSON (not UTF-8).
Result<std::string> encode_credential_stdin(const ViewerCredential& credential);

// A text as a JSON string literal; fails on text that is not UTF-8.
Result<std::string> json_string_literal(std::string_view text);

}  // namespace kelvo::app
