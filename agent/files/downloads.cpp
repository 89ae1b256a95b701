#include "agent/files/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/files/archive.h"
#include "agent/files/file_errors.h"
#include "agent/files/files_helpers.h"
#include "agent/files/log_text.h"
#include "agent/files/protected_paths.h"
#include "agent/files/unique_fd.h"
#include "agent/log_targets.h"
#include "common/blocking.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/log.h"
#include "common/saturating.h"

namespace kelvo::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void send_json(FilesPort& port, const json& message) { (void)port.send_text(to_wire(message)); }

void send_error(FilesPort& port, const std::string& id, const std::string& error) {
  send_json(port, json{{"t", "download-error"}, {"id", id}, {"error", error}});
}

// Removes the temporary archive of a folder download however the download ends.
struct TempArchive {
  fs::path path;
  TempArchive() = default;
  TempArchive(const TempArchive&) = delete;
  TempArchive& operator=(const TempArchive&) = delete;
  ~TempArchive() {
    if (!path.empty()) (void)::unlink(path.c_str());
  }
};

struct OpenedFile {
  std::shared_ptr<UniqueFd> fd;
  uint64_t size = 0;
};

// Opens for reading without waiting on a FIFO or device: only regular files
// are sent.
Result<OpenedFile> open_for_download(const fs::path& path) {
  if (auto refused = refuse_agent_path(path); !refused) return refused.error();
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!*fd) return last_os_error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return last_os_error();
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file");
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Chunks read ahead in one blocking job, so the runtime does not hop to the
// blocking pool for every 15,999 bytes; they are sent one by one with every
// check between them as before.
constexpr size_t kReadAheadChunks = 64;

struct ReadBlock {
  std::vector<uint8_t> data;
  std::vector<std::string> digests;  // hex per chunk, checksummed mode only
  size_t chunks() const { return (data.size() + kDownloadChunkBytes - 1) / kDownloadChunkBytes; }
  std::span<const uint8_t> chunk(size_t index) const {
    const size_t from = index * kDownloadChunkBytes;
    return std::span<const uint8_t>(data).subspan(from, std::min<size_t>(kDownloadChunkBytes, data.size() - from));
  }
};

// Reads up to `want` bytes (fewer only at the end of the file).
Result<ReadBlock> read_block(int fd, size_t want, bool checksummed) {
  ReadBlock block;
  block.data.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, block.data.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  block.data.resize(got);
  if (checksummed) {
    for (size_t i = 0; i < block.chunks(); ++i) block.digests.push_back(sha256_hex(sha256(block.chunk(i))));
  }
  return block;
}

// The whole-file digest as hex, on the blocking pool.
awaitable<Result<std::string>> whole_file_digest(fs::path path) {
  auto job = [path = std::move(path)]() -> std::optional<Result<std::string>> {
    auto digest = sha256_path(path);
    if (!digest) return Result<std::string>(digest.error());
    return Result<std::string>(sha256_hex(*digest));
  };
  std::optional<Result<std::string>> digest;
  try {
    digest = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  if (!digest) co_return make_error("the digest task did not complete");
  co_return std::move(*digest);
}

enum class Drain { Go, Stop, TimedOut };

awaitable<Drain> wait_for_drain(FilesPort& port, const std::atomic<bool>& cancel, const FilesTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.drain_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (port.buffered_amount() > kDownloadPauseAbove) {
    const auto state = port.state();
    if (state == rtc::ChannelState::Closing || state == rtc::ChannelState::Closed) co_return Drain::Stop;
    if (cancel.load()) co_return Drain::Stop;
    if (std::chrono::steady_clock::now() >= deadline) co_return Drain::TimedOut;
    timer.expires_after(timings.drain_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return Drain::Go;
}

}  // namespace

awaitable<void> run_download_task(DownloadRequest request, DownloadTicket ticket, std::shared_ptr<FilesPort> port,
                                  std::shared_ptr<AsyncSemaphore> gate, std::shared_ptr<DownloadRegistry> registry,
                                  FilesTimings timings, ReceiptNoteSink note) {
  AsyncSemaphore::Permit permit = co_await gate->acquire();
  if (!ticket.cancel->load()) {
    const bool sent = co_await send_download(std::move(request.path), ticket.id, port, ticket.cancel,
                                             request.offset, request.checksummed, timings);
    if (sent && note) note(ReceiptNote::FileSent);
  }
  registry->finish_download(ticket.generation);
  permit.release();
}

awaitable<bool> send_download(std::string path_text_in, std::string id, std::shared_ptr<FilesPort> port,
                              std::shared_ptr<std::atomic<bool>> cancel, uint64_t offset, bool checksummed,
                              FilesTimings timings) {
  if (cancel->load()) co_return false;
  fs::path source{path_text_in};
  std::optional<std::string> name_override;
  TempArchive archive;

  struct stat st;
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (offset != 0) {
      send_error(*port, id, "folder archives cannot resume because they are generated on demand");
      co_return false;
    }
    if (auto refused = refuse_agent_path(source); !refused) {
      send_error(*port, id, refused.error().message());
      co_return false;
    }
    send_json(*port, json{{"t", "download-zipping"}, {"id", id}});
    auto zip_job = [source] { return std::optional<Result<DownloadArchive>>(make_download_archive(source)); };
    std::optional<Result<DownloadArchive>> made;
    try {
      made = co_await run_blocking(std::move(zip_job));
    } catch (const std::exception&) {
    }
    if (!made) {
      send_error(*port, id, "could not archive that folder");
      co_return false;
    }
    if (!*made) {
      send_error(*port, id, made->error().message());
      co_return false;
    }
    LOG_INFO(kPeerLog, "download: zipped {} -> {}", log_text(path_text(source)), path_text((*made)->path));
    archive.path = (*made)->path;
    name_override = (*made)->name;
    source = archive.path;
  }
  if (cancel->load()) co_return false;

  auto open_job = [source] { return std::optional<Result<OpenedFile>>(open_for_download(source)); };
  std::optional<Result<OpenedFile>> opened;
  try {
    opened = co_await run_blocking(std::move(open_job));
  } catch (const std::exception&) {
  }
  if (!opened) {
    send_error(*port, id, "background task failed");
    co_return false;
  }
  if (!*opened) {
    send_error(*port, id, opened->error().message());
    co_return false;
  }
  if (cancel->load()) co_return false;
  std::shared_ptr<UniqueFd> file = (*opened)->fd;
  const uint64_t size = (*opened)->size;
  const uint64_t limit = upload_size_limit();
  if (size > limit) {
    send_error(*port, id, fmt::format("download is larger than the {} transfer quota", format_byte_size(limit)));
    co_return false;
  }
  if (offset > size) {
    send_error(*port, id, "resume offset is beyond the end of the file");
    co_return false;
  }
  if (offset != 0 && ::lseek(file->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    send_error(*port, id, "could not seek to the resume offset");
    co_return false;
  }
  std::string name = name_override.value_or("");
  if (name.empty()) name = source.has_filename() ? path_text(source.filename()) : "download";

  std::string begin_digest;
  if (checksummed) {
    auto digest = co_await whole_file_digest(source);
    if (!digest) {
      send_error(*port, id, digest.error().message());
      co_return false;
    }
    begin_digest = std::move(*digest);
  }
  if (cancel->load()) co_return false;
  if (checksummed) {
    send_json(*port, json{{"t", "download-begin"}, {"id", id}, {"name", name}, {"size", size},
                          {"offset", offset}, {"protocol", 2}, {"sha256", begin_digest}});
  } else {
    send_json(*port, json{{"t", "download-begin"}, {"id", id}, {"name", name}, {"size", size}});
  }

  std::vector<uint8_t> message;  // one flag byte, then the chunk
  std::shared_ptr<ReadBlock> block;
  size_t next_chunk = 0;
  uint64_t position = offset;
  bool sent_any = false;
  for (;;) {
    if (cancel->load()) {
      LOG_INFO(kPeerLog, "download: stopped early at the viewer's request");
      co_return false;
    }
    if (position >= size) break;
    if (!block || next_chunk >= block->chunks()) {
      const size_t want =
          static_cast<size_t>(std::min<uint64_t>(kDownloadChunkBytes * kReadAheadChunks, size - position));
      auto read_job = [file, want, checksummed] {
        return std::optional<Result<ReadBlock>>(read_block(file->get(), want, checksummed));
      };
      std::optional<Result<ReadBlock>> got;
      try {
        got = co_await run_blocking(std::move(read_job));
      } catch (const std::exception&) {
      }
      if (!got) got = Result<ReadBlock>(make_error("the read task did not complete"));
      if (!*got) {
        send_error(*port, id, got->error().message());
        co_return false;
      }
      if ((*got)->data.empty()) {
        send_error(*port, id, "file changed or ended during download");
        co_return false;
      }
      block = std::make_shared<ReadBlock>(std::move(**got));
      next_chunk = 0;
    }
    const std::span<const uint8_t> chunk = block->chunk(next_chunk);
    const Drain drain = co_await wait_for_drain(*port, *cancel, timings);
    if (drain == Drain::Stop) co_return false;
    if (drain == Drain::TimedOut) {
      send_error(*port, id, "download send buffer did not drain within 30 seconds");
      co_return false;
    }
    if (cancel->load()) co_return false;
    const bool last = saturating_add(position, chunk.size()) == size;
    if (checksummed) {
      json header{{"t", "download-chunk"}, {"id", id},     {"offset", position},
                  {"size", chunk.size()},  {"last", last}, {"sha256", block->digests[next_chunk]}};
      if (!port->send_text(to_wire(header))) co_return false;
    }
    message.assign(1, checksummed && last ? 1 : 0);
    message.insert(message.end(), chunk.begin(), chunk.end());
    if (!port->send_binary(message)) co_return false;
    position = saturating_add(position, chunk.size());
    ++next_chunk;
    sent_any = true;
  }

  // Every byte has gone out: the file counts as sent, whatever the checks
  // below find.
  static constexpr uint8_t kEnd[1] = {1};
  if (!checksummed) {
    (void)port->send_binary(kEnd);
    co_return true;
  }
  if (!sent_any) {
    send_json(*port, json{{"t", "download-chunk"}, {"id", id}, {"offset", position}, {"size", 0}, {"last", true},
                          {"sha256", sha256_hex(std::string_view())}});
    (void)port->send_binary(kEnd);
  }
  auto final_digest = co_await whole_file_digest(source);
  if (!final_digest) {
    send_error(*port, id, final_digest.error().message());
    co_return true;
  }
  if (*final_digest != begin_digest) {
    send_error(*port, id, "source file changed while it was downloading");
    co_return true;
  }
  send_json(*port, json{{"t", "download-done"}, {"id", id}, {"sha256", *final_digest}});
  co_return true;
}

}  // namespace kelvo::agent
