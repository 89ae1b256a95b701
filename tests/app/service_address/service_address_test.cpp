// The service address is one build setting: the agent's default server, the
// app's service and the page's invitation prefix must all be that value, or
// Quick Support hides the QR code of every invitation.
#include <gtest/gtest.h>

#include <string>

#include "agent/program/service_url.h"
#include "app/page/embedded.h"
#include "app/shell/service_url.h"

namespace kelvo {
namespace {

TEST(ServiceAddress, AgentAppAndPageAreBuiltWithTheConfiguredAddress) {
  const std::string configured = KELVO_CONFIGURED_SERVICE_URL;
  EXPECT_EQ(agent::kDefaultServerUrl, configured);
  EXPECT_EQ(app::kBuiltInServiceUrl, configured);

  const std::string_view page = app::page::embedded_page();
  const std::string line = "const SERVICE_BASE_URL = \"" + configured + "\";";
  EXPECT_NE(page.find(line), std::string_view::npos) << "the page's service address is not " << configured;
  EXPECT_EQ(page.find("@KELVO_SERVICE_URL@"), std::string_view::npos);
}

}  // namespace
}  // namespace kelvo
