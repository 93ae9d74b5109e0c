#pragma once
// The web view that shows the page: its context (persistent web data, cache
// model, the asset scheme with the page's policy), its settings, the
// navigation guard, the command channel's message handler and the road by
// which events reach the page. The application and the tests build the view
// through the same function.
#include <webkit2/webkit2.h>

#include <string>

#include "shell/app_config.h"

namespace velquin::channel {
class CommandChannel;
}

namespace velquin::webview {

// The one script message handler; its presence on
// window.webkit.messageHandlers tells the page that it runs in the shell.
inline constexpr const char* kHandlerName = "solvaret";

// Creates the view on a context of its own:
//   - web data kept under "webview" in the application's data and cache
//     folders, so storage persists between runs;
//   - cache model DOCUMENT_VIEWER: no memory cache, so a replaced cover at
//     the same address shows its new picture;
//   - "solvaret://localhost/" served from the embedded table, every answer
//     under the page's content-security policy;
//   - autoplay allowed (the player starts the next track outside a click),
//     developer extras off, every permission request denied;
//   - the navigation guard (bridge::decide_navigation): https links the user
//     follows open in the desktop's browser, nothing opens a second view;
//   - the "solvaret" message handler registered (connect it with
//     attach_channel);
//   - with `automation` (test builds only), WebDriver may drive it: the
//     context allows automation and hands this view to the session.
// The context must outlive the view. The returned view is floating.
WebKitWebView* create_view(const app_config::ApplicationContext& context, bool automation = false);

// True while a WebDriver session keeps a view's web context: the session
// holds it until the session ends, which may be only when the driver ends the
// process, and WebKit's helper processes stay as long. Main thread.
bool automation_holds_context();

// Routes the page's messages into `channel` and the channel's events into the
// page; from each committed page load on, the channel starts afresh.
void attach_channel(WebKitWebView* view, channel::CommandChannel& channel);

// Calls window.__solvaretEvent(name, payload) in the page. Name and payload
// travel as arguments, never as source text.
void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

// Loads the page's root, solvaret://localhost/.
void load_start_page(WebKitWebView* view);

}  // namespace velquin::webview
