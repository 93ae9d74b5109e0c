#pragma once
// The application: start-up, the window, and its event loop.
//
//   1. the back end (library database, media server); a failure exits 101
//      before any window;
//   2. the application context, assembled on a thread of its own with an
//      8 MiB stack, which this thread waits for; a failure exits 101;
//   3. the window with the page: 1280 by 800, at least 900 by 600, the
//      built-in icon; no display exits 101 with "an error occurred while
//      running the application: ..."; a close request while a sync,
//      transfer or art fix runs is first put to the page, which asks the
//      user (close_flow.h); closing the window cancels the runs that still
//      go on and waits for them (at most 10 s), then ends the process with
//      exit code 0 once WebKit's helpers have written out the page's web
//      storage and ended (at most 5 s); the page asking to close and
//      SIGTERM, SIGINT or SIGHUP close the window the same way, unasked.
#include <gtk/gtk.h>

#include "common/result.h"
#include "shell/app_config.h"

namespace velquin::window {

// Builds the context on a joined thread whose stack is 8 MiB, with the
// release service at `release_base_url`.
Result<app_config::ApplicationContext> build_context_on_thread(
    std::string_view release_base_url = app_config::release_base_url());

// The window's 32 by 32 RGBA icon: the launcher's icon, built into the program.
GdkPixbuf* icon();

// The top-level window for `config`, sized and limited by geometry hints.
GtkWindow* create_window(const app_config::WindowConfig& config);

[[noreturn]] void run();

}  // namespace velquin::window
