// The tray machine-list thread against the TLS service double: the items it
// posts, coalesced refresh signals, the 300 s period on a short clock, and a
// 401 that retires the session (or not, after a new sign-in).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/services/tray_machine_list.h"
#include "tests/app/services/fake_account.h"
#include "tests/support/service_double/service_double.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HttpReply;

TEST(TrayItems, Mapping) {
  const json reply = json::parse(R"({"machines":[
    {"deviceId":"me","name":"Desk","online":true},
    {"deviceId":"a","name":"A","online":true},
    {"deviceId":"b","online":"yes"},
    {"deviceId":5,"name":"Bad"},
    {"name":"NoId"},
    {"deviceId":"c","name":7,"online":false}]})");
  const std::vector<TrayMachine> want = {{"a", "A", true}, {"b", "PC", false}, {"c", "PC", false}};
  EXPECT_EQ(tray_items(reply, "me"), want);
  EXPECT_EQ(tray_items(reply, "").size(), 4u);
  EXPECT_TRUE(tray_items(json::parse(R"({"machines":{}})"), "").empty());
}

class TrayList : public ::testing::Test {
 protected:
  TrayList() : service(test::Options{.tls = true}) {
    deps.endpoint.base_url = service.http_url();
    deps.endpoint.service.extra_ca_file = service.ca_file().string();
    deps.account = &account;
    deps.this_device_id = [] { return std::string("me"); };
    deps.post = [this](std::vector<TrayMachine> items) {
      std::lock_guard lock(mu);
      posts.push_back(std::move(items));
      cv.notify_all();
      return true;
    };
  }
  ~TrayList() override { stop(); }

  void start() {
    thread = std::thread([this] { run_tray_machine_list(deps, signal); });
  }
  void stop() {
    signal.close();
    if (thread.joinable()) thread.join();
  }
  bool wait_posts(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return posts.size() >= n; });
  }
  std::size_t fetches() { return service.records().requests.size(); }

  test::ServiceDouble service;
  FakeAccount account;
  TrayListDeps deps;
  RefreshSignal signal;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<TrayMachine>> posts;
  std::thread thread;
};

TEST_F(TrayList, FirstFetchAtOnceThenCoalescedRefreshes) {
  std::atomic<int> calls{0};
  service.route("GET", "/api/machines", [&](const test::HttpRequest&) {
    // The first fetch is slow, so the refreshes below queue up during it.
    return HttpReply{.status = 200,
                     .body = R"({"machines":[{"deviceId":"a","name":"A","online":false}]})",
                     .delay = calls++ == 0 ? 400ms : 0ms};
  });
  start();
  ASSERT_TRUE(service.wait([](const test::Records& r) { return !r.requests.empty(); }));
  for (int i = 0; i < 5; ++i) signal.send();
  ASSERT_TRUE(wait_posts(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fetches(), 2u);
  std::lock_guard lock(mu);
  EXPECT_EQ(posts[0], (std::vector<TrayMachine>{{"a", "A", false}}));
  EXPECT_EQ(service.records().requests[0].header("authorization"), "Bearer tok-1");
}

TEST_F(TrayList, PeriodRefetches) {
  deps.config.period = 100ms;
  service.route("GET", "/api/machines", HttpReply{.status = 200, .body = R"({"machines":[]})"});
  start();
  EXPECT_TRUE(wait_posts(3));
}

TEST_F(TrayList, UnauthorizedEmptiesTheList) {
  service.route("GET", "/api/machines", HttpReply{.status = 200, .body = R"({"machines":[{"deviceId":"a"}]})"});
  start();
  ASSERT_TRUE(wait_posts(1));
  service.route("GET", "/api/machines", HttpReply{.status = 401, .body = "{}"});
  signal.send();
  ASSERT_TRUE(wait_posts(2));
  EXPECT_EQ(account.retired, 1);
  std::lock_guard lock(mu);
  EXPECT_TRUE(posts[1].empty());
}

TEST_F(TrayList, UnauthorizedAfterANewSignInPostsNothing) {
  service.route("GET", "/api/machines", [&](const test::HttpRequest&) {
    account.set("tok-2");
    return HttpReply{.status = 401, .body = "{}"};
  });
  start();
  ASSERT_TRUE(service.wait([](const test::Records& r) { return !r.requests.empty(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(account.token(), "tok-2");
  std::lock_guard lock(mu);
  EXPECT_TRUE(posts.empty());
}

TEST_F(TrayList, OtherFailuresPostNothingAndSignOutEmptiesOnce) {
  service.route("GET", "/api/machines", HttpReply{.status = 500, .body = "{}"});
  start();
  ASSERT_TRUE(service.wait([](const test::Records& r) { return !r.requests.empty(); }));
  account.set("");
  signal.send();
  ASSERT_TRUE(wait_posts(1));  // a list counted as shown after a fetch
  signal.send();
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].empty());
}

}  // namespace
}  // namespace kelvo::app
