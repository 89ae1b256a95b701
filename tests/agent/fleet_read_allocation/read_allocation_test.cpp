// What a "read" allocates: a buffer for the bytes that are there, never one
// of the transfer limit's size for a small file.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>

#include "agent/fleet/fleet.h"
#include "agent/fleet/ops.h"
#include "common/crypto.h"
#include "tests/common/scratch.h"

namespace {

// The largest single allocation this thread made while watching.
thread_local bool t_watching = false;
thread_local std::size_t t_largest = 0;

void* watched_alloc(std::size_t size, std::size_t align = 0) {
  if (t_watching && size > t_largest) t_largest = size;
  if (size == 0) size = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

void* watched_alloc_or_throw(std::size_t size, std::size_t align = 0) {
  if (void* p = watched_alloc(size, align)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form of the global allocation functions, so each allocation and its
// release meet in malloc and free whichever form the library picks (a
// nothrow new freed by a plain delete is a mismatch to ASan otherwise).
void* operator new(std::size_t size) { return watched_alloc_or_throw(size); }
void* operator new[](std::size_t size) { return watched_alloc_or_throw(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return watched_alloc_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return watched_alloc_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return watched_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return watched_alloc(size); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return watched_alloc(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return watched_alloc(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t largest_allocation_of(const std::function<void()>& work) {
  t_largest = 0;
  t_watching = true;
  work();
  t_watching = false;
  return t_largest;
}

TEST(ReadAllocation, BuffersFollowTheFileNotTheLimit) {
  test_support::ScratchDir home;
  test_support::ScopedEnv home_env("HOME", home.path().string());
  test_support::ScopedEnv appdata("APPDATA", (home / "data").string());
  const fs::path small = home / "small.txt";
  std::ofstream(small) << "hello!";
  const fs::path mid = home / "mid.bin";
  std::ofstream(mid, std::ios::binary) << std::string(300000, 'm');

  struct Case {
    const char* what;
    json args;
    std::size_t decoded;
    std::size_t at_most;  // bytes of the largest single buffer
  };
  const Case cases[] = {
      {"whole small file", {{"path", small.string()}}, 6, 1024},
      {"small file from an offset", {{"path", small.string()}, {"offset", 2}}, 4, 1024},
      {"whole pseudo-file", {{"path", "/proc/self/status"}}, 0, 256 * 1024},
      {"pseudo-file range", {{"path", "/proc/self/status"}, {"offset", 0}}, 0, 256 * 1024},
      {"whole 300 kB file", {{"path", mid.string()}}, 300000, 1024 * 1024},
  };
  for (const auto& c : cases) {
    json reply;
    const std::size_t largest = largest_allocation_of([&] { reply = fleet_rpc_dispatch("read", c.args); });
    ASSERT_TRUE(reply.contains("b64")) << c.what << ": " << reply.dump();
    if (c.decoded) {
      EXPECT_EQ(base64_decode(reply["b64"].get<std::string>())->size(), c.decoded) << c.what;
    }
    EXPECT_LE(largest, c.at_most) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::agent
