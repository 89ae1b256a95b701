#include "app/shell/page_workers.h"

#include "app/shell/page_reply.h"
#include "common/async_queue.h"
#include "common/json.h"

namespace kelvo::app {
namespace {

bool is_local_control(const Req& r) {
  return std::holds_alternative<req::StopMayday>(r) || std::holds_alternative<req::RespondMayday>(r);
}

bool is_update(const Req& r) {
  return std::holds_alternative<req::CheckUpdate>(r) || std::holds_alternative<req::InstallUpdate>(r) ||
         std::holds_alternative<req::UpdateInstallStatus>(r);
}

nlohmann::json not_built(const Req& r) {
  return error_reply(fmt::format("{} is not part of this build yet", req_tag(r)));
}

}  // namespace

PageQueue route_page_message(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return PageQueue::Request;
  auto it = parsed->find("cmd");
  if (it == parsed->end() || !it->is_string()) return PageQueue::Request;
  const auto& cmd = it->get_ref<const std::string&>();
  if (cmd == "stopMayday" || cmd == "respondMayday") return PageQueue::LocalControl;
  if (cmd == "checkUpdate" || cmd == "installUpdate" || cmd == "updateInstallStatus") return PageQueue::Update;
  return PageQueue::Request;
}

PageHandlers unbuilt_page_handlers() { return {not_built, not_built, not_built}; }

std::string answer_page_message(PageQueue queue, std::string_view text, const PageHandlers& handlers) {
  const std::uint64_t id = request_id(text);
  auto decoded = decode_req(text);
  if (!decoded) return reply_text(error_reply(bad_request_error(decoded.error().message())), id);
  const Req& r = *decoded;
  nlohmann::json reply;
  switch (queue) {
    case PageQueue::Request:
      if (is_update(r)) {
        reply = error_reply_str("update request was routed to the wrong worker");
      } else if (is_local_control(r)) {
        reply = handlers.local_control(r);
      } else {
        reply = handlers.request(r);
      }
      break;
    case PageQueue::LocalControl:
      reply = is_local_control(r) ? handlers.local_control(r)
                                  : error_reply_str("request was routed to the wrong local-control queue");
      break;
    case PageQueue::Update:
      reply = is_update(r) ? handlers.update(r) : error_reply_str("request was routed to the wrong update queue");
      break;
  }
  return reply_text(std::move(reply), id);
}

struct PageWorkers::Shared {
  QueueSender<std::string> request, local_control, update;
};

namespace {

void run_worker(PageQueue queue, QueueReceiver<std::string> rx, EventPoster post, PageHandlers handlers) {
  while (auto text = rx.recv_blocking()) {
    std::string reply = answer_page_message(queue, *text, handlers);
    text.reset();
    // The loop has ended: nobody will read a reply again.
    if (!post(PageReply{std::move(reply)})) return;
  }
}

}  // namespace

PageWorkers::PageWorkers(EventPoster post, PageHandlers handlers) : shared_(std::make_shared<Shared>()) {
  auto [req_tx, req_rx] = make_async_queue<std::string>();
  auto [lc_tx, lc_rx] = make_async_queue<std::string>();
  auto [up_tx, up_rx] = make_async_queue<std::string>();
  shared_->request = std::move(req_tx);
  shared_->local_control = std::move(lc_tx);
  shared_->update = std::move(up_tx);
  request_ = std::thread(run_worker, PageQueue::Request, std::move(req_rx), post, handlers);
  local_control_ = std::thread(run_worker, PageQueue::LocalControl, std::move(lc_rx), post, handlers);
  update_ = std::thread(run_worker, PageQueue::Update, std::move(up_rx), post, std::move(handlers));
}

PageWorkers::~PageWorkers() {
  shared_.reset();
  for (std::thread* t : {&request_, &local_control_, &update_}) {
    if (t->joinable()) t->join();
  }
}

PageRequestSink PageWorkers::sink() const {
  return [shared = shared_](std::string text) {
    switch (route_page_message(text)) {
      case PageQueue::LocalControl: (void)shared->local_control.send(std::move(text)); break;
      case PageQueue::Update: (void)shared->update.send(std::move(text)); break;
      case PageQueue::Request: (void)shared->request.send(std::move(text)); break;
    }
  };
}

}  // namespace kelvo::app
