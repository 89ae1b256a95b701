#include "agent/files/files_channel.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "agent/files/downloads.h"
#include "agent/files/file_ops.h"
#include "agent/files/log_text.h"
#include "agent/files/request_fields.h"
#include "agent/log_targets.h"
#include "common/blocking.h"
#include "common/json.h"
#include "common/log.h"
#include "common/spawn.h"
#include "rtc/data_channel.h"

namespace kelvo::agent {
namespace {

using json = nlohmann::json;

// A reply that cannot go out whole (a huge listing passes the peer's
// message limit) is answered with `fallback` so the viewer is not left
// waiting.
void send_reply(FilesPort& port, const json& reply, const json& fallback = nullptr) {
  auto sent = port.send_text(to_wire(reply));
  if (sent || fallback.is_null() || port.state() != rtc::ChannelState::Open) return;
  LOG_WARN(kPeerLog, "files reply not sent: {}", sent.error().message());
  (void)port.send_text(to_wire(fallback));
}

void send_replies(FilesPort& port, const Replies& replies) {
  for (const auto& reply : replies) send_reply(port, reply);
}

awaitable<void> handle_ls(std::shared_ptr<FilesChannelContext> context, std::string path) {
  auto job = [path] { return list_directory(path); };
  json reply;
  try {
    reply = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
    reply = json{{"t", "ls-result"}, {"entries", json::array()}};
  }
  json fallback = json{{"t", "ls-result"}, {"entries", json::array()}, {"parent", reply.value("parent", json())},
                       {"path", reply.value("path", json(path))}};
  fallback["error"] = fmt::format("the listing of {} entries is too large to send", reply.value("entries", json::array()).size());
  send_reply(*context->channel, reply, fallback);
}

awaitable<void> handle_stat(std::shared_ptr<FilesChannelContext> context, std::string path) {
  auto job = [path] { return folder_stats(path); };
  FolderStats stats;
  try {
    stats = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
    stats = FolderStats{};
  }
  send_reply(*context->channel, json{{"t", "stat-result"}, {"files", stats.files}, {"dirs", stats.dirs},
                                     {"bytes", stats.bytes}, {"capped", stats.capped}, {"path", path}});
}

// `op` is one of the four the dispatcher hands on.
ReceiptNote file_op_note(std::string_view op) {
  if (op == "mkdir") return ReceiptNote::FolderMade;
  if (op == "rename") return ReceiptNote::Renamed;
  if (op == "delete") return ReceiptNote::Trashed;
  return ReceiptNote::Zipped;
}

awaitable<void> handle_file_op(std::shared_ptr<FilesChannelContext> context, std::string op, std::string path,
                               std::string name) {
  auto job = [path, op, name] { return std::optional<Result<std::string>>(file_operation(path, op, name)); };
  std::optional<Result<std::string>> outcome;
  try {
    outcome = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  if (!outcome) outcome = Result<std::string>(make_error("the operation failed to run"));
  if (*outcome) {
    LOG_INFO(kPeerLog, "session {}: {}", context->session_label, log_text(**outcome));
    if (context->note) context->note(file_op_note(op));
    send_reply(*context->channel, json{{"t", "fileop"}, {"ok", true}, {"message", **outcome}});
  } else {
    LOG_WARN(kPeerLog, "session {}: file op failed: {}", context->session_label, log_text(outcome->error().message()));
    send_reply(*context->channel, json{{"t", "fileop"}, {"ok", false}, {"error", outcome->error().message()}});
  }
}

void start_download(const std::shared_ptr<FilesChannelContext>& context, const json& request,
                    asio::any_io_executor executor) {
  auto path = string_field(request, "path");
  if (!path) return;
  DownloadRequest download;
  download.path = std::move(*path);
  download.offset = u64_field(request, "offset").value_or(0);
  download.checksummed = integer_is(request, "protocol", 2) || string_is(request, "checksum", "sha256") ||
                         string_is(request, "chunkChecksum", "sha256");
  DownloadTicket ticket = context->downloads->register_download(string_field(request, "id"));
  spawn_detached(executor,
                 run_download_task(std::move(download), std::move(ticket), context->channel, context->download_gate,
                                   context->downloads, context->timings, context->note),
                 "files download");
}

// Upload steps block on the store; each runs as one job on the blocking pool.
awaitable<void> handle_upload(std::shared_ptr<FilesChannelContext> context,
                              std::shared_ptr<std::function<Replies()>> step) {
  Replies replies;
  try {
    replies = co_await run_blocking_job(std::move(step));
  } catch (const std::exception& e) {
    LOG_WARN(kPeerLog, "session {}: upload step failed to run: {}", context->session_label, e.what());
  }
  send_replies(*context->channel, replies);
}

}  // namespace

std::shared_ptr<FilesChannelContext> make_files_channel_context(std::string session_label,
                                                                std::shared_ptr<FilesPort> channel,
                                                                UploadServices services, FilesTimings timings,
                                                                ReceiptNoteSink note) {
  auto context = std::make_shared<FilesChannelContext>();
  context->session_label = session_label;
  context->channel = std::move(channel);
  context->reception = UploadReception{std::move(session_label), std::move(services), note};
  context->timings = timings;
  context->note = std::move(note);
  return context;
}

awaitable<void> files_channel_handler(std::shared_ptr<FilesChannelContext> context, rtc::Message message) {
  if (!message.is_text) {
    if (message.bytes.empty()) co_return;
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(message.bytes));
    auto step = std::make_shared<std::function<Replies()>>([context, bytes] {
      return upload_chunk(context->reception, *context->upload, *bytes);
    });
    co_await handle_upload(context, std::move(step));
    co_return;
  }
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(message.bytes.data()),
                                                   message.bytes.size()));
  if (!parsed || !parsed->is_object()) co_return;
  const json request = std::move(*parsed);
  auto type = string_field(request, "t");
  if (!type) co_return;
  const std::string& t = *type;
  if (t == "ls") {
    co_await handle_ls(context, string_or(request, "path"));
  } else if (t == "stat") {
    co_await handle_stat(context, string_or(request, "path"));
  } else if (t == "mkdir" || t == "rename" || t == "delete" || t == "compress") {
    co_await handle_file_op(context, t, string_or(request, "path"), string_or(request, "name"));
  } else if (t == "download") {
    start_download(context, request, co_await asio::this_coro::executor);
  } else if (t == "download-cancel") {
    if (context->downloads->cancel_download(string_field(request, "id"))) {
      LOG_INFO(kPeerLog, "session {}: download canceled by viewer", context->session_label);
    }
  } else if (t == "upload-begin") {
    auto step = std::make_shared<std::function<Replies()>>([context, request] {
      return upload_begin(context->reception, *context->upload, request);
    });
    co_await handle_upload(context, std::move(step));
  } else if (t == "upload-abort") {
    auto id = string_field(request, "id");
    if (!id) co_return;
    auto step = std::make_shared<std::function<Replies()>>([context, id = *id] {
      return upload_abort(context->reception, *context->upload, id);
    });
    co_await handle_upload(context, std::move(step));
  }
}

void files_channel_closed(const std::shared_ptr<FilesChannelContext>& context) {
  (void)context->downloads->cancel_download(std::nullopt);
  asio::post(blocking_pool(), [context] { pause_upload_for_resume(context->reception, *context->upload); });
}

void setup_files_channel(rtc::DataChannel& channel, std::string session_label, UploadServices services,
                         FilesTimings timings, ReceiptNoteSink note) {
  auto context = make_files_channel_context(std::move(session_label), data_channel_port(channel.shared_from_this()),
                                            std::move(services), timings, std::move(note));
  channel.on_message([context](rtc::Message message) { return files_channel_handler(context, std::move(message)); });
  // Weak: the channel keeps this handler, which must not keep the channel.
  channel.on_close([context, weak = channel.weak_from_this()] {
    files_channel_closed(context);
    if (auto closed = weak.lock()) closed->on_message(nullptr);
  });
}

}  // namespace kelvo::agent
