/*
 * Brings up the real back end, a GTK window and a web view on the start page, then runs script
 * bodies in that page for the tests. SetUp ties view and back end together through a command
 * channel, whose callbacks open dialogs and send events into the page. The page load and each
 * script result arrive as GLib callbacks that set a flag, and they run only while spin_until turns
 * the default main context on the test's own thread.
 */
#include "view_harness.h"

#include "shell/dialog.h"
#include "shell/webview.h"
#include "shell/window.h"

namespace velquin::testing {
namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
}

struct CallResult {
  bool done = false;
  std::string text;
};

void on_call_finished(GObject* object, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<CallResult*>(data);
  GError* error = nullptr;
  // A null value means the script threw or could not run. A body that returns nothing gives a
  // non-string value, since JSON.stringify(undefined) is undefined, and is reported as the text
  // "undefined".
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
  if (value == nullptr) {
    out->text = std::string("threw: ") + (error != nullptr ? error->message : "?");
    g_clear_error(&error);
  } else {
    gchar* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    out->text = json != nullptr ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  out->done = true;
}

}  // namespace

void ViewTest::SetUp() {
  TempEnvTest::SetUp();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  auto state = lib::start_backend(std::string(app_config::kPageOrigin));
  ASSERT_TRUE(state) << state.error();
  state_ = *state;
  auto built = window::build_context_on_thread();
  ASSERT_TRUE(built) << built.error();
  context_ = std::make_unique<app_config::ApplicationContext>(std::move(*built));
  window_ = window::create_window(context_->window);
  view_ = webview::create_view(*context_);
  channel_ = std::make_unique<channel::CommandChannel>(
      state_, app_config::config_answer_json(*context_),
      [this](const json_fields::Value& options, channel::CommandChannel::Reply reply) {
        // Both the dialog's callback and the failure branch below need the reply, so they share
        // one object. Whatever the dialog answers, the command receives null.
        auto shared = std::make_shared<channel::CommandChannel::Reply>(std::move(reply));
        auto opened = dialog::open(window_, options,
                                   [shared](const std::optional<std::string>&) { (*shared)("{\"ok\":null}"); });
        if (!opened) (*shared)("{\"err\":\"" + opened.error() + "\"}");
      },
      [this](const std::string& name, const std::string& payload) { webview::send_event(view_, name, payload); });
  webview::attach_channel(view_, *channel_);
  // Connected before the load starts, so the finished signal cannot be missed.
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), &loaded_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  webview::load_start_page(view_);
  ASSERT_TRUE(spin_until([&] { return loaded_; })) << "the page did not load";
}

void ViewTest::TearDown() {
  // Null when SetUp stopped at an early assertion, as TearDown still runs then.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  // The condition never holds, so this handles pending events for the full 50 ms while the channel
  // still exists.
  spin_until([] { return false; }, std::chrono::milliseconds(50));
  channel_.reset();
}

bool ViewTest::spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration does not block, so the deadline is checked even when no event comes; the short
    // sleep keeps the loop from taking a whole core.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The wrapper lets a body use await and return. The newline before its closing braces keeps a
// trailing line comment in the body from swallowing them.
std::string ViewTest::call(const std::string& body) {
  CallResult result;
  // Stringified in the page, so objects keep the page's key order.
  const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "\n})());";
  webkit_web_view_call_async_javascript_function(view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_call_finished, &result);
  if (!spin_until([&] { return result.done; })) {
    // The callback still refers to `result`: keep turning until it comes.
    spin_until([&] { return result.done; }, std::chrono::seconds(120));
    return "timed out";
  }
  return result.text;
}

std::string ViewTest::asset_path(const std::string& prefix) const {
  for (const auto& entry : context_->assets->entries()) {
    if (entry.path.starts_with(prefix)) return std::string(entry.path);
  }
  return {};
}

}  // namespace velquin::testing
