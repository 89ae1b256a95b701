// Run by the configure step on a configured update signing key: exit 0 when
// the key may be built in, 1 (with the reason) when it may not.
#include <cstdio>

#include "app/update/ed25519_key.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto key = kelvo::app::parse_key_hex(argv[1]);
  if (!key) {
    std::puts("not 64 hexadecimal digits");
    return 1;
  }
  if (!kelvo::app::is_usable_ed25519_key(*key)) {
    std::puts("not a canonical Ed25519 point of large order");
    return 1;
  }
  return 0;
}
