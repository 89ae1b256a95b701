#pragma once
// The "files" data channel of one session: JSON requests tagged by "t"
// (listing, folder statistics, file operations, downloads, uploads) and
// binary upload data, answered on the same channel. Messages are handled one
// at a time to their end; blocking work runs on the blocking pool.

#include <memory>
#include <string>

#include "agent/base/receipt_note.h"
#include "agent/files/download_registry.h"
#include "agent/files/files_port.h"
#include "agent/files/files_timings.h"
#include "agent/files/upload_reception.h"
#include "agent/files/upload_services.h"
#include "common/asio.h"
#include "common/semaphore.h"
#include "rtc/types.h"

namespace kelvo::rtc {
class DataChannel;
}

namespace kelvo::agent {

struct FilesChannelContext {
  std::string session_label;
  std::shared_ptr<FilesPort> channel;
  // Shared with blocking jobs, which may outlive a handler that was cancelled.
  std::shared_ptr<UploadSlot> upload = std::make_shared<UploadSlot>();
  std::shared_ptr<DownloadRegistry> downloads = std::make_shared<DownloadRegistry>();
  std::shared_ptr<AsyncSemaphore> download_gate = std::make_shared<AsyncSemaphore>(1);
  UploadReception reception;
  FilesTimings timings;
  // Hears of what the session changed or copied; empty: nobody listens.
  ReceiptNoteSink note;
};

std::shared_ptr<FilesChannelContext> make_files_channel_context(std::string session_label,
                                                                std::shared_ptr<FilesPort> channel,
                                                                UploadServices services, FilesTimings timings = {},
                                                                ReceiptNoteSink note = {});

// One message, handled to its end (its blocking job and reply sends
// included). Downloads are started and left running.
awaitable<void> files_channel_handler(std::shared_ptr<FilesChannelContext> context, rtc::Message message);

// The channel closed: the current download is cancelled and the active
// upload paused (or discarded) on the blocking pool. Returns at once.
void files_channel_closed(const std::shared_ptr<FilesChannelContext>& context);

// Wires a session's "files" channel: its message and close handlers. Nothing
// is sent when it opens.
void setup_files_channel(rtc::DataChannel& channel, std::string session_label, UploadServices services,
                         FilesTimings timings = {}, ReceiptNoteSink note = {});

}  // namespace kelvo::agent
