#pragma once
// The key pair that test programs sign update envelopes with. Test programs
// link kelvo_update_test_key, which builds in its public half.

#include <string_view>

namespace kelvo::test {

inline constexpr std::string_view kUpdateTestSeedHex =
    "d27ea92a7b61e5e8a6bd8161b8e167fddd8ccc3b27dbd30decfac4a90f321dba";
inline constexpr std::string_view kUpdateTestPublicHex =
    "f02d2a4c58143b9bbe0b747ef77e094b36d2a89024cbc3f8ee0f0c0b0421cbf3";

}  // namespace kelvo::test
