#pragma once
// A headless Chromium page as the viewer of an end-to-end session: a node
// script of the tests (one JSON object per line each way) that answers the
// agent's offers; its "answer" and "ice" lines go to the agent through
// `signal`, and every line it writes is kept for the test to wait on.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process/line_child.h"

namespace kelvo::test {

class ChromiumViewer {
 public:
  using json = nlohmann::json;
  // `script` runs with node in the folder `dir`.
  ChromiumViewer(std::function<void(json)> signal, const std::string& dir, const std::string& script)
      : signal_(std::move(signal)) {
    LineChildOptions in_harness;
    in_harness.cwd = dir;
    page_ = std::make_unique<LineChild>(std::vector<std::string>{"node", script}, in_harness);
    reader_ = std::thread([this] { read(); });
  }
  ~ChromiumViewer() {
    send({{"t", "quit"}});
    page_->stop();  // kills what is left; the reader sees the end of its output
    if (reader_.joinable()) reader_.join();
    page_.reset();
  }

  bool ready(std::chrono::milliseconds limit) { return wait_for("ready", limit).has_value(); }
  void offer(const std::string& sdp) { send({{"t", "offer"}, {"sdp", sdp}}); }
  void add_remote_candidate(const json& candidate) { send({{"t", "ice"}, {"candidate", candidate}}); }

  // The first line of this type from the page, left in place.
  std::optional<json> wait_for(const std::string& type, std::chrono::milliseconds limit,
                               std::function<bool(const json&)> also = nullptr) {
    std::optional<json> got;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (const auto& m : seen_) {
        if (m.value("t", "") == type && (!also || also(m))) {
          got = m;
          return true;
        }
      }
      return false;
    });
    return got;
  }
  std::vector<json> all(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : seen_)
      if (m.value("t", "") == type) out.push_back(m);
    return out;
  }

  void send(const json& m) {
    std::lock_guard lock(write_mu_);
    if (page_) (void)page_->write_line(m.dump());
  }

 private:
  void read() {
    std::string line;
    while (page_->read_line(line)) {
      json m = json::parse(line, nullptr, false);
      if (m.is_discarded()) continue;
      const std::string type = m.value("t", "");
      if (type == "answer") signal_({{"kind", "answer"}, {"sdp", m["sdp"]}});
      if (type == "ice") signal_({{"kind", "ice"}, {"candidate", m["candidate"]}});
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(m));
      }
      cv_.notify_all();
    }
  }

  std::function<void(json)> signal_;
  std::unique_ptr<LineChild> page_;
  std::mutex write_mu_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> seen_;
};

}  // namespace kelvo::test
