// Viewer windows under Xvfb: the service page reads the clipboard that xclip
// set while other documents are refused, and downloads land in the Downloads
// folder under their cleaned, unique names or are refused with their lines.

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/app/viewer_window/viewer_harness.h"

namespace kelvo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

TEST_F(ViewerWindowTest, ClipboardReadOnlyForTheServicePage) {
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  // xclip serves the selection from the background, out of the tool's group.
  desktop->run_tool({"sh", "-c", "printf 'from xclip' | setsid -f xclip -selection clipboard -t 'text/plain;charset=utf-8' >/dev/null 2>&1"});
  ASSERT_TRUE(DesktopSession::wait_until(
      [&] {
        return desktop->run_tool({"xclip", "-o", "-selection", "clipboard", "-t", "text/plain;charset=utf-8"}) ==
               "from xclip";
      },
      10s));

  const std::string other = "https://127.0.0.1:" + base.substr(base.rfind(':') + 1);
  service.route("GET", "/frame.html", HttpReply{.status = 200,
                                                .body = "<script>navigator.clipboard.readText().then(function(t){"
                                                        "fetch('" + base + "/test/report',{method:'POST',mode:'no-cors',"
                                                        "body:JSON.stringify({event:'frame-clip',text:t})});});</script>",
                                                .content_type = "text/html"});
  // A frame of another origin, and an opaque-origin frame made in place.
  cue("window.addEventListener('message',function(e){window.__report({event:'sandbox',data:String(e.data)});});"
      "var f=document.createElement('iframe');f.src=" + json(other + "/frame.html").dump() + ";document.body.appendChild(f);"
      "var s=document.createElement('iframe');s.sandbox='allow-scripts';"
      "s.srcdoc=\"<script>navigator.clipboard.readText().then(function(t){parent.postMessage('read:'+t,'*');},"
      "function(e){parent.postMessage('refused','*');});<\\/script>\";document.body.appendChild(s);");
  // The page reads on a click, as a paste does.
  cue("document.body.style.height='100vh';document.body.onclick=function(){"
      "navigator.clipboard.readText().then(function(t){window.__report({event:'clip',text:t});},"
      "function(e){window.__report({event:'clip-error',error:String(e)});});};"
      "window.__report({event:'armed'});");
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "armed"); }).is_object());
  const std::string id = window_id("Kelvo \u2014 Desk");
  desktop->run_tool({"xdotool", "mousemove", "--window", id, "400", "400", "click", "1"});
  auto clip = wait_report([](const json& r) { return is_event(r, "clip") || is_event(r, "clip-error"); });
  ASSERT_TRUE(clip.is_object());
  EXPECT_EQ(clip.value("text", "<none>"), "from xclip") << clip.dump();

  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_reports([](const json& r) { return is_event(r, "frame-clip"); }), 0u);
  for (const auto& r : reports()) {
    if (is_event(r, "sandbox")) {
      EXPECT_FALSE(r.value("data", "").starts_with("read:")) << r.dump();
    }
  }
}

class ViewerDownloads : public ViewerWindowTest {
 protected:
  void SetUp() override {
    ViewerWindowTest::SetUp();
    if (HasFatalFailure()) return;
    service.route("GET", "/files/report.pdf",
                  HttpReply{.status = 200,
                            .body = "%PDF-test",
                            .content_type = "application/pdf",
                            .headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}});
  }
  void configure_downloads() {
    fs::create_directories(desktop->root() / "config");
    std::ofstream(desktop->root() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }
  fs::path downloads() const { return desktop->root() / "home" / "Downloads"; }

  std::vector<std::string> download_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  bool log_matches(const std::string& pattern) const {
    const std::string log = desktop->read_startup_log();
    return std::regex_search(log, std::regex(pattern));
  }

  static std::string click_download(const std::string& href_js, const std::string& name) {
    return "var a=document.createElement('a');a.href=" + href_js + ";a.download=" + json(name).dump() +
           ";document.body.appendChild(a);a.click();";
  }
};

TEST_F(ViewerDownloads, ServiceAndBlobDownloadsLandUnderUniqueNames) {
  configure_downloads();
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());

  cue(click_download("'/files/report.pdf'", "report.pdf"));
  ASSERT_TRUE(DesktopSession::wait_until(
      [&] { return log_matches(R"( viewer download completed: report \(Kelvo-\d+-\d+-0\)\.pdf\n)"); }, 60s))
      << desktop->read_startup_log();
  // One click at a time: a link clicked while the page still waits for the
  // previous link's reply replaces that navigation, and its download never starts.
  cue(click_download("'/files/report.pdf'", "report.pdf"));
  ASSERT_TRUE(DesktopSession::wait_until(
      [&] { return log_matches(R"( viewer download completed: report \(Kelvo-\d+-\d+-1\)\.pdf\n)"); }, 60s))
      << desktop->read_startup_log();
  cue(click_download("URL.createObjectURL(new Blob(['made in the page'],{type:'text/plain'}))", "con.txt"));
  ASSERT_TRUE(DesktopSession::wait_until(
      [&] { return log_matches(R"( viewer download completed: _con \(Kelvo-\d+-\d+-2\)\.txt\n)"); }, 60s))
      << desktop->read_startup_log();
  const auto names = download_names();
  ASSERT_EQ(names.size(), 3u);
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"((report \(Kelvo-[\d-]+\)\.pdf|_con \(Kelvo-[\d-]+\)\.txt))")))
        << name;
  }
  std::ifstream first(downloads() / names[0]);
  std::string body((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(body == "%PDF-test" || body == "made in the page") << body;
  EXPECT_TRUE(viewer->running());
}

TEST_F(ViewerDownloads, ForeignSourcesAreRefused) {
  configure_downloads();
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  cue(click_download("'data:text/plain,hello'", "data.txt"));
  cue("var s=document.createElement('iframe');s.sandbox='allow-scripts allow-downloads';"
      "s.srcdoc=\"<script>var a=document.createElement('a');a.href=URL.createObjectURL(new Blob(['x']));"
      "a.download='opaque.txt';document.body.appendChild(a);a.click();<\\/script>\";document.body.appendChild(s);");
  cue("setTimeout(function(){window.__report({event:'done'});},1500);");
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "done"); }).is_object());
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(download_names().empty());
  const std::string log = desktop->read_startup_log();
  EXPECT_EQ(log.find("viewer download completed:"), std::string::npos) << log;
  std::printf("startup log:\n%s\n", log.c_str());
}

TEST_F(ViewerDownloads, NoDownloadsFolderRefusesEveryDownload) {
  auto viewer = start_default_viewer();
  ASSERT_TRUE(wait_report([](const json& r) { return is_event(r, "load"); }).is_object());
  cue(click_download("'/files/report.pdf'", "report.pdf"));
  EXPECT_TRUE(DesktopSession::wait_until(
      [&] { return startup_log_has("couldn't locate the user's Downloads folder"); }, 20s))
      << desktop->read_startup_log();
  EXPECT_TRUE(download_names().empty());
  EXPECT_TRUE(viewer->running());
}

}  // namespace
}  // namespace kelvo::test
