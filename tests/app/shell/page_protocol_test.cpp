// Routing of the page's messages, the reply protocol of the three workers and
// the script that hands a reply to the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/shell/page_reply.h"
#include "app/shell/page_workers.h"

namespace kelvo::app {
namespace {

using nlohmann::json;

TEST(RoutePageMessage, ByTheLastCmdMember) {
  struct Case {
    const char* text;
    PageQueue queue;
  };
  const Case cases[] = {
      {R"({"id":5,"cmd":"stopMayday"})", PageQueue::LocalControl},
      {R"({"id":5,"cmd":"respondMayday"})", PageQueue::LocalControl},
      {R"({"id":6,"cmd":"checkUpdate"})", PageQueue::Update},
      {R"({"cmd":"installUpdate","expectedBuild":1})", PageQueue::Update},
      {R"({"cmd":"updateInstallStatus"})", PageQueue::Update},
      {R"({"cmd":"status","cmd":"checkUpdate"})", PageQueue::Update},
      {R"({"cmd":"checkUpdate","cmd":"status"})", PageQueue::Request},
      {R"({"cmd":"CheckUpdate"})", PageQueue::Request},
      {R"({"cmd":"stopMayday "})", PageQueue::Request},
      {R"({"cmd":["stopMayday"]})", PageQueue::Request},
      {R"({"id":1,"cmd":"status"})", PageQueue::Request},
      {R"({"cmd":"uiReady","id":3})", PageQueue::Request},
      {R"({"id":1})", PageQueue::Request},
      {R"(["stopMayday"])", PageQueue::Request},
      {"hello", PageQueue::Request},
      {R"({"cmd":"stopMayday"} x)", PageQueue::Request},
  };
  for (const auto& c : cases) EXPECT_EQ(route_page_message(c.text), c.queue) << c.text;
}

// Handlers that echo what they were given, so a reply shows who answered.
PageHandlers echo_handlers() {
  auto named = [](const char* who) {
    return [who](const Req& r) {
      return json{{"ok", true}, {"by", who}, {"cmd", std::string(req_tag(r))}, {"id", 99}};
    };
  };
  return {named("request"), named("local"), named("update")};
}

TEST(AnswerPageMessage, IdRuleBadRequestsAndWrongWorkers) {
  struct Case {
    PageQueue queue;
    std::string text;
    std::string reply;
  };
  const std::string list =
      "`status`, `signIn`, `signOut`, `startAgent`, `stopAgent`, `startMayday`, `maydayStatus`, `respondMayday`, "
      "`rotateMayday`, `stopMayday`, `openMaydayScanner`, `openHome`, `checkUpdate`, `installUpdate`, "
      "`updateInstallStatus`, `hosts`, `removeHost`, `powerHost`, `openViewer`, `remoteInstallProbe`, "
      "`remoteInstallClaim`, `setAutostart`, `fleet`";
  const auto R = PageQueue::Request;
  const auto L = PageQueue::LocalControl;
  const auto U = PageQueue::Update;
  const Case cases[] = {
      {R, "hello", R"({"error":"bad request: expected value at line 1 column 1","id":0,"ok":false})"},
      {R, R"({"cmd":"uiReady","id":3})",
       R"({"error":"bad request: unknown variant `uiReady`, expected one of )" + list +
           R"( at line 1 column 16","id":3,"ok":false})"},
      {R, R"({"id":7,"cmd":"status"})", R"({"by":"request","cmd":"status","id":7,"ok":true})"},
      {R, R"({"id":-1,"cmd":"status"})", R"({"by":"request","cmd":"status","id":0,"ok":true})"},
      {R, R"({"id":"8","cmd":"status"})", R"({"by":"request","cmd":"status","id":0,"ok":true})"},
      {R, R"({"id":2.5,"cmd":"status"})", R"({"by":"request","cmd":"status","id":0,"ok":true})"},
      {R, R"({"id":1e1,"cmd":"status"})", R"({"by":"request","cmd":"status","id":0,"ok":true})"},
      {R, R"({"id":18446744073709551615,"cmd":"hosts"})",
       R"({"by":"request","cmd":"hosts","id":18446744073709551615,"ok":true})"},
      {R, R"({"id":18446744073709551616,"cmd":"hosts"})", R"({"by":"request","cmd":"hosts","id":0,"ok":true})"},
      {R, R"({"id":4,"cmd":"removeHost"})", R"({"error":"bad request: missing field `deviceId`","id":4,"ok":false})"},
      {R, R"({"id":6,"cmd":"checkUpdate"})",
       R"({"error":"update request was routed to the wrong worker","id":6,"ok":false})"},
      {R, R"({"id":5,"cmd":"stopMayday"})", R"({"by":"local","cmd":"stopMayday","id":5,"ok":true})"},
      {L, R"({"id":5,"cmd":"stopMayday"})", R"({"by":"local","cmd":"stopMayday","id":5,"ok":true})"},
      {L, R"({"id":8,"cmd":"status"})",
       R"({"error":"request was routed to the wrong local-control queue","id":8,"ok":false})"},
      {L, R"({"id":8,"cmd":"checkUpdate"})",
       R"({"error":"request was routed to the wrong local-control queue","id":8,"ok":false})"},
      {U, R"({"id":6,"cmd":"checkUpdate"})", R"({"by":"update","cmd":"checkUpdate","id":6,"ok":true})"},
      {U, R"({"id":9,"cmd":"stopMayday"})",
       R"({"error":"request was routed to the wrong update queue","id":9,"ok":false})"},
      {U, R"({"id":9,"cmd":"checkUpdate","cmd":"x"})",
       R"({"error":"bad request: duplicate field `cmd` at line 1 column 33","id":9,"ok":false})"},
  };
  const PageHandlers handlers = echo_handlers();
  for (const auto& c : cases) EXPECT_EQ(answer_page_message(c.queue, c.text, handlers), c.reply) << c.text;
}

TEST(ReplyText, SortedAtEveryDepthEscapedAndIdOnlyOnObjects) {
  struct Case {
    json reply;
    std::uint64_t id;
    std::string text;
  };
  const Case cases[] = {
      {error_reply("no"), 7, R"({"error":"no","id":7,"ok":false})"},
      {error_reply_str("a\"b\\c"), 0, R"({"error":"a\"b\\c","id":0,"ok":false})"},
      {json{{"z", json{{"b", 1}, {"a", json::array({json{{"y", 1}, {"x", 2}}})}}}, {"ok", true}, {"id", 3}}, 12,
       R"({"id":12,"ok":true,"z":{"a":[{"x":2,"y":1}],"b":1}})"},
      {json{{"t", std::string("\b\t\n\f\r\x01\x1f é\xE2\x80\xA8/")}}, 1,
       "{\"id\":1,\"t\":\"\\b\\t\\n\\f\\r\\u0001\\u001f \xC3\xA9\xE2\x80\xA8/\"}"},
      {json::array({1, "a"}), 5, R"([1,"a"])"},
      {json("text"), 5, R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.reply, c.id), c.text);
}

TEST(ReplyScript, OnlyTheJsonStringLiteralGoesIn) {
  EXPECT_EQ(reply_script(R"({"id":1,"ok":true})"), R"(window.__tqReply&&window.__tqReply("{\"id\":1,\"ok\":true}"))");
  EXPECT_EQ(reply_script("a\nb\\c\"d\xE2\x80\xA8" "e\xE2\x80\xA9</script>"),
            R"(window.__tqReply&&window.__tqReply("a\nb\\c\"d\u2028e\u2029</script>"))");
  EXPECT_EQ(reply_script(""), R"(window.__tqReply&&window.__tqReply(""))");
}

// Collects posted replies; can be told that the loop has ended.
struct Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> replies;
  bool ended = false;

  EventPoster poster() {
    return [this](UserEvent e) {
      std::lock_guard lock(mu);
      if (ended) return false;
      if (auto* r = std::get_if<PageReply>(&e)) replies.push_back(r->text);
      cv.notify_all();
      return true;
    };
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; }));
  }
};

TEST(PageWorkers, LocalControlIsAnsweredWhileASlowRequestHoldsTheRequestWorker) {
  Loop loop;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  PageHandlers handlers = echo_handlers();
  auto echo = handlers.request;
  handlers.request = [&, echo](const Req& r) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
    return echo(r);
  };
  {
    PageWorkers workers(loop.poster(), handlers);
    PageRequestSink sink = workers.sink();
    sink(R"({"id":1,"cmd":"signIn","email":"e","password":"p","name":"n"})");
    sink(R"({"id":5,"cmd":"stopMayday"})");
    sink(R"({"id":6,"cmd":"checkUpdate"})");
    loop.wait_for(2);
    {
      std::lock_guard lock(loop.mu);
      std::vector<std::string> got = loop.replies;
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{R"({"by":"local","cmd":"stopMayday","id":5,"ok":true})",
                                                R"({"by":"update","cmd":"checkUpdate","id":6,"ok":true})"}));
    }
    {
      std::lock_guard lock(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
    loop.wait_for(3);
    EXPECT_EQ(loop.replies[2], R"({"by":"request","cmd":"signIn","id":1,"ok":true})");
    sink = nullptr;
  }
}

TEST(PageWorkers, RepliesOfOneWorkerLeaveInRequestOrder) {
  Loop loop;
  PageWorkers workers(loop.poster(), echo_handlers());
  {
    PageRequestSink sink = workers.sink();
    for (int i = 1; i <= 50; ++i) sink(R"({"cmd":"hosts","id":)" + std::to_string(i) + "}");
  }
  loop.wait_for(50);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(loop.replies[i - 1], R"({"by":"request","cmd":"hosts","id":)" + std::to_string(i) + R"(,"ok":true})");
  }
}

TEST(PageWorkers, AfterTheLoopHasEndedEachWorkerEndsAtItsNextReply) {
  Loop loop;
  std::atomic<int> handled{0};
  PageHandlers handlers;
  handlers.request = handlers.local_control = handlers.update = [&](const Req&) {
    ++handled;
    return json{{"ok", true}};
  };
  PageWorkers workers(loop.poster(), handlers);
  PageRequestSink sink = workers.sink();
  {
    std::lock_guard lock(loop.mu);
    loop.ended = true;
  }
  for (const char* text : {R"({"id":1,"cmd":"status"})", R"({"id":2,"cmd":"stopMayday"})", R"({"id":3,"cmd":"checkUpdate"})"}) {
    sink(text);
  }
  // Each worker handles one text, fails to post it and ends; later texts are dropped.
  for (int i = 0; i < 1000 && handled.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const char* text : {R"({"id":4,"cmd":"status"})", R"({"id":5,"cmd":"stopMayday"})", R"({"id":6,"cmd":"checkUpdate"})"}) {
    sink(text);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handled.load(), 3);
  EXPECT_TRUE(loop.replies.empty());
  sink = nullptr;
}

TEST(UnbuiltHandlers, NameWhatIsNotBuiltYet) {
  EXPECT_EQ(answer_page_message(PageQueue::Request, R"({"id":2,"cmd":"status"})", unbuilt_page_handlers()),
            R"({"error":"status is not part of this build yet","id":2,"ok":false})");
  EXPECT_EQ(answer_page_message(PageQueue::Update, R"({"id":3,"cmd":"checkUpdate"})", unbuilt_page_handlers()),
            R"({"error":"checkUpdate is not part of this build yet","id":3,"ok":false})");
}

}  // namespace
}  // namespace kelvo::app
