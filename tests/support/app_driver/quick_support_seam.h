#pragma once
// Quick Support in kelvo-app-test, when KELVO_TEST_AGENT_EXE names the agent
// to start (the fake tq-agent, or the real one): the service base URL of the
// options, a stand-in run child that is "running" at start and appends
// "stop" and "start" lines to KELVO_TEST_RUN_CHILD_LOG, and no update install.

#include <optional>

#include "app/quick_support/quick_support_app.h"

namespace kelvo::test {

std::optional<app::QuickSupportApp> test_quick_support(const std::string& service_base_url);

}  // namespace kelvo::test
