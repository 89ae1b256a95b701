#pragma once
// A zip archive written entry by entry onto a file descriptor the caller
// opened (minizip underneath). Every entry is deflated at level 6 and dated
// 1980-01-01 00:00:00, without permission bits or encryption; an entry whose
// size may reach 4 GiB carries the ZIP64 fields.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"

namespace kelvo::agent {

class ZipWriter {
 public:
  // Takes the descriptor over; it is closed when the writer goes.
  static Result<std::unique_ptr<ZipWriter>> open(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `name` ends with "/".
  Result<void> add_directory(const std::string& name);
  // `expected_size` decides whether the entry needs ZIP64.
  Result<void> begin_file(const std::string& name, uint64_t expected_size);
  Result<void> write(std::span<const uint8_t> data);
  Result<void> end_file();
  // Writes the central directory; the writer is spent afterwards.
  Result<void> finish();

  // The descriptor behind minizip's file callbacks.
  struct Stream;

 private:
  ZipWriter() = default;
  void* zip_ = nullptr;
  std::unique_ptr<Stream> stream_;
  bool entry_open_ = false;
};

}  // namespace kelvo::agent
