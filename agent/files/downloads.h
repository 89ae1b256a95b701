#pragma once
// Downloads of files and zipped folders over a files channel: one task per
// request, one running at a time per channel (the gate), checksummed or
// plain, paused while the channel's send buffer is full.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/base/receipt_note.h"
#include "agent/files/download_registry.h"
#include "agent/files/files_port.h"
#include "agent/files/files_timings.h"
#include "common/asio.h"
#include "common/semaphore.h"

namespace kelvo::agent {

struct DownloadRequest {
  std::string path;
  uint64_t offset = 0;
  bool checksummed = false;
};

// The detached task of one request: waits for the gate, sends unless
// cancelled meanwhile, then clears its registration and frees the gate.
// `note` hears of a file sent whole.
awaitable<void> run_download_task(DownloadRequest request, DownloadTicket ticket, std::shared_ptr<FilesPort> port,
                                  std::shared_ptr<AsyncSemaphore> gate, std::shared_ptr<DownloadRegistry> registry,
                                  FilesTimings timings, ReceiptNoteSink note = {});

// Sends one download; whatever the viewer is told is sent from here. True
// once every byte of the file has gone out.
awaitable<bool> send_download(std::string path, std::string id, std::shared_ptr<FilesPort> port,
                              std::shared_ptr<std::atomic<bool>> cancel, uint64_t offset, bool checksummed,
                              FilesTimings timings);

}  // namespace kelvo::agent
