#pragma once
// The page's three request queues and their workers: the intake routes each
// text by its "cmd", each worker answers its texts one at a time in order and
// posts every reply to the event loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/ipc_intake.h"
#include "app/shell/req.h"
#include "app/shell/user_event.h"

namespace kelvo::app {

enum class PageQueue { Request, LocalControl, Update };

// Which queue a text goes to: "stopMayday" and "respondMayday" to the
// local-control queue, the three update commands to the update queue,
// everything else (not JSON, no "cmd", unknown commands) to the request queue.
PageQueue route_page_message(std::string_view text);

// What each worker does with the commands that belong to it; each returns
// the reply object (the id is added afterwards).
struct PageHandlers {
  std::function<nlohmann::json(const Req&)> request;        // the request-queue commands
  std::function<nlohmann::json(const Req&)> local_control;  // stopMayday, respondMayday
  std::function<nlohmann::json(const Req&)> update;         // the update commands
};

// Handlers for this build: every command names what is not built yet.
PageHandlers unbuilt_page_handlers();

// The whole reply protocol for one text taken from `queue`: the reply text.
std::string answer_page_message(PageQueue queue, std::string_view text, const PageHandlers& handlers);

class PageWorkers {
 public:
  // Starts the three worker threads.
  PageWorkers(EventPoster post, PageHandlers handlers);
  // Drops the intake's ends of the queues and waits for the workers; any sink
  // handed out must be gone by then.
  ~PageWorkers();
  PageWorkers(const PageWorkers&) = delete;
  PageWorkers& operator=(const PageWorkers&) = delete;

  // Routes each text to its queue; a text for a worker that has ended is dropped.
  PageRequestSink sink() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread request_, local_control_, update_;
};

}  // namespace kelvo::app
