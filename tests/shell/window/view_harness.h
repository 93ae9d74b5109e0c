#pragma once
// Test support: the application's real view on the embedded page, in a real
// window on the test's display, driven by scripts that the test runs in the
// page and whose (awaited) results come back as JSON text.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/lib.h"
#include "shell/app_config.h"
#include "shell/channel.h"
#include "support/temp_env.h"

namespace velquin::testing {

class ViewTest : public TempEnvTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `body` as an async function in the page and answers its result as
  // JSON text made by the page (the text of an exception prefixed "threw: ").
  std::string call(const std::string& body);

  // Turns the main loop until `done` holds or the limit passes.
  // The limit is generous: on a loaded machine the web process alone can
  // take tens of seconds to start.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(120));

  // The path of the embedded file whose name begins with `prefix`
  // ("/assets/command-").
  std::string asset_path(const std::string& prefix) const;

  std::shared_ptr<lib::AppState> state_;
  std::unique_ptr<app_config::ApplicationContext> context_;
  std::unique_ptr<channel::CommandChannel> channel_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
};

}  // namespace velquin::testing
