#include "app/update/ed25519_key.h"

#include <openssl/bn.h>

#include <memory>

namespace kelvo::app {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }
Bn bn_word(unsigned long w) {
  Bn b = bn();
  BN_set_word(b.get(), w);
  return b;
}

// Field arithmetic modulo p = 2^255 - 19 on OpenSSL's big numbers: slow, but
// this runs a handful of times per check.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), p_(bn()), d_(bn()) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
    // d = -121665 / 121666
    Bn num = sub(bn_word(0), bn_word(121665));
    d_ = mul(num, inv(bn_word(121666)));
  }

  bool ok() const { return ctx_ && p_ && d_; }
  const BIGNUM* p() const { return p_.get(); }
  const Bn& d() const { return d_; }

  Bn add(const Bn& a, const Bn& b) const { return op(BN_mod_add, a, b); }
  Bn sub(const Bn& a, const Bn& b) const { return op(BN_mod_sub, a, b); }
  Bn mul(const Bn& a, const Bn& b) const { return op(BN_mod_mul, a, b); }
  Bn pow(const Bn& a, const Bn& e) const {
    Bn r = bn();
    BN_mod_exp(r.get(), a.get(), e.get(), p_.get(), ctx_.get());
    return r;
  }
  Bn inv(const Bn& a) const {
    Bn r = bn();
    BN_mod_inverse(r.get(), a.get(), p_.get(), ctx_.get());
    return r;
  }
  bool eq(const Bn& a, const Bn& b) const { return BN_cmp(a.get(), b.get()) == 0; }
  bool is_zero(const Bn& a) const { return BN_is_zero(a.get()); }

 private:
  using Op = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  Bn op(Op f, const Bn& a, const Bn& b) const {
    Bn r = bn();
    f(r.get(), a.get(), b.get(), p_.get(), ctx_.get());
    return r;
  }

  std::unique_ptr<BN_CTX, CtxFree> ctx_;
  Bn p_;
  Bn d_;
};

struct Point {
  Bn x, y;
};

// The twisted Edwards addition law with a = -1; complete on this curve.
Point add(const Field& f, const Point& a, const Point& b) {
  Bn t = f.mul(f.d(), f.mul(f.mul(a.x, b.x), f.mul(a.y, b.y)));
  Bn one = bn_word(1);
  Bn x = f.mul(f.add(f.mul(a.x, b.y), f.mul(a.y, b.x)), f.inv(f.add(one, t)));
  Bn y = f.mul(f.add(f.mul(a.y, b.y), f.mul(a.x, b.x)), f.inv(f.sub(one, t)));
  return {std::move(x), std::move(y)};
}

// RFC 8032 section 5.1.3; nullopt where it says decoding fails.
std::optional<Point> decode(const Field& f, const std::array<std::uint8_t, 32>& key) {
  std::array<std::uint8_t, 32> le = key;
  const bool x0 = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
  if (!y || BN_cmp(y.get(), f.p()) >= 0) return std::nullopt;  // not canonical
  Bn one = bn_word(1);
  Bn yy = f.mul(y, y);
  Bn u = f.sub(yy, one);
  Bn v = f.add(f.mul(f.d(), yy), one);
  // x = u v^3 (u v^7)^((p-5)/8)
  Bn e = bn();
  BN_copy(e.get(), f.p());
  BN_sub_word(e.get(), 5);
  BN_rshift(e.get(), e.get(), 3);
  Bn v3 = f.mul(f.mul(v, v), v);
  Bn v7 = f.mul(f.mul(v3, v3), v);
  Bn x = f.mul(f.mul(u, v3), f.pow(f.mul(u, v7), e));
  Bn vxx = f.mul(v, f.mul(x, x));
  if (!f.eq(vxx, u)) {
    if (!f.eq(vxx, f.sub(bn_word(0), u))) return std::nullopt;
    // x *= 2^((p-1)/4)
    Bn e2 = bn();
    BN_copy(e2.get(), f.p());
    BN_sub_word(e2.get(), 1);
    BN_rshift(e2.get(), e2.get(), 2);
    x = f.mul(x, f.pow(bn_word(2), e2));
  }
  if (f.is_zero(x) && x0) return std::nullopt;
  if (BN_is_odd(x.get()) != x0) x = f.sub(bn_word(0), x);
  return Point{std::move(x), std::move(y)};
}

}  // namespace

bool is_usable_ed25519_key(const std::array<std::uint8_t, 32>& key) {
  Field f;
  if (!f.ok()) return false;
  auto point = decode(f, key);
  if (!point) return false;
  // [8]P is the identity exactly when P lies in the small torsion subgroup.
  Point q{bn(), bn()};
  BN_copy(q.x.get(), point->x.get());
  BN_copy(q.y.get(), point->y.get());
  for (int i = 0; i < 3; ++i) q = add(f, q, q);
  return !(f.is_zero(q.x) && BN_is_one(q.y.get()));
}

std::optional<std::array<std::uint8_t, 32>> parse_key_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kelvo::app
