#include "shell/window.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "app/lib.h"
#include "common/process.h"
#include "common/worker.h"
#include "shell/bridge.h"
#include "shell/channel.h"
#include "shell/close_flow.h"
#include "shell/dialog.h"
#include "shell/webview.h"
#include "shell/window_hooks.h"
#if defined(VELQUIN_TEST_HOOKS)
#include "app/test_hooks.h"
#endif

namespace velquin::window {
namespace detail {
// icons/32x32.png (src/shell/module.cmake).
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
}  // namespace detail

namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
// How long a closed window waits for WebKit's helper processes to end, and
// how often it looks.
constexpr gint64 kHelperWaitUs = 5 * G_USEC_PER_SEC;
constexpr guint kHelperPollMs = 25;
// How long a held close waits for the page to say that it asks the user.
constexpr auto kPageAnswerLimit = std::chrono::seconds(4);
// How long the end waits for cancelled runs to stop.
constexpr auto kJobStopLimit = std::chrono::seconds(10);

struct ContextJob {
  std::string release_base_url;
  Result<app_config::ApplicationContext> result = Err("not built");
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = app_config::build(assets::embedded(), job->release_base_url);
  return nullptr;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  worker::exit_after_flush(101);
}

// The window's keys of the test hooks; none in a shipped build, which reads
// no hooks at all.
window_hooks::WindowHooks read_window_hooks() {
#if defined(VELQUIN_TEST_HOOKS)
  const json_fields::Value* hooks = test_hooks::loaded();
  if (hooks == nullptr) return {};
  auto read = window_hooks::read(*hooks, test_hooks::kBackEndKeys);
  if (!read) fail("Failed to read test hooks file: " + read.error());
  return std::move(*read);
#else
  return {};
#endif
}

// Every way out closes the window, so every way out ends the same way (see
// end_runs and wait_for_web_helpers): the user closing it (asked first while
// a run goes on, see close_flow.h), the page asking to close (window.close(),
// an automation session that ends), and SIGTERM, SIGINT or SIGHUP, which
// would otherwise end the process on the spot.
void close_on_every_request(GtkWindow* window, WebKitWebView* view, close_flow::CloseFlow& flow) {
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     // FALSE lets GTK go on and destroy the window.
                     return static_cast<close_flow::CloseFlow*>(data)->request() ? FALSE : TRUE;
                   }),
                   &flow);
  // Cleared when the window goes, so a later signal finds nothing to close.
  static GtkWindow* open_window = window;
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&open_window));
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        [](gpointer) -> gboolean {
          if (open_window != nullptr) gtk_widget_destroy(GTK_WIDGET(open_window));
          // Kept, so that a second signal during the waits below cannot end
          // the process halfway.
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
#if defined(VELQUIN_TEST_HOOKS)
  // A display without a window manager has nobody to send the close
  // button's request: with hooks active, SIGUSR2 sends the same request
  // (a delete event, as a window manager's WM_DELETE_WINDOW becomes).
  // Not SIGUSR1: JavaScriptCore suspends threads with it for its collector
  // and allocator, and a handler of ours in its place leaves them waiting
  // for good, with the window frozen.
  if (test_hooks::loaded() != nullptr) {
    g_unix_signal_add(
        SIGUSR2,
        [](gpointer) -> gboolean {
          if (open_window != nullptr) gtk_window_close(open_window);
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
#endif
}

// Keeps the main loop turning (WebKit's teardown and the workers' last
// events run on it) until `done` holds or `limit` passes.
void turn_loop_until(bool (*done)(gpointer), gpointer data, gint64 limit_us) {
  struct Wait {
    GMainLoop* loop;
    gint64 deadline;
    bool (*done)(gpointer);
    gpointer data;
  } wait{g_main_loop_new(nullptr, FALSE), g_get_monotonic_time() + limit_us, done, data};
  g_timeout_add(
      kHelperPollMs,
      [](gpointer raw) -> gboolean {
        auto* wait = static_cast<Wait*>(raw);
        if (!wait->done(wait->data) && g_get_monotonic_time() < wait->deadline) return G_SOURCE_CONTINUE;
        g_main_loop_quit(wait->loop);
        return G_SOURCE_REMOVE;
      },
      &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
}

// A run left to die with the process would leave its job "running" for good,
// its items half done and the player's manifest behind what is on it. So
// every running sync, transfer and art fix is cancelled through its own
// cancel path and waited for, within a bound: they end "cancelled", with no
// half-written file under a final name. The cancels may wait for the
// database (a sync holds it through each action), so they run on a thread of
// their own while this one keeps the loop turning.
void end_runs(const std::shared_ptr<lib::AppState>& state) {
  if (worker::running_count() == 0) return;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::thread([state, stopped] {
    (void)lib::stop_running_jobs(*state, kJobStopLimit);
    stopped->store(true);
  }).detach();
  const gint64 limit_us = std::chrono::duration_cast<std::chrono::microseconds>(kJobStopLimit).count();
  turn_loop_until([](gpointer data) { return static_cast<std::atomic<bool>*>(data)->load(); }, stopped.get(), limit_us);
  if (!stopped->load()) std::fprintf(stderr, "[shell] runs still going at exit: %d\n", worker::running_count());
}

// With the window gone, its view and web context go too, and WebKit ends the
// page's session: its network process writes out the web storage that it
// still holds in memory (it commits changes a moment after they are made),
// then exits. Until then the last changes live only in that process; leaving
// before it is done hands them to a process that whatever ended us may end
// as well (an automation driver ending its session ends our whole process
// group), and a theme switched or an update dismissed just before quitting
// is lost. So the loop keeps turning (WebKit's teardown runs on it) until no
// helper is left or the limit passes.
//
// A window under automation is the exception: its driver's session keeps
// the web context until the session ends, which the driver may leave until
// it ends this process, so the helpers cannot end first and waiting for them
// only waits out the limit. The loop turns once more for WebKit to answer
// the session's last commands; the network process writes out what it holds
// when this process has gone (it does so whenever its parent's connection
// closes), before it exits.
void wait_for_web_helpers() {
  turn_loop_until(
      [](gpointer) { return webview::automation_holds_context() || process::running_children("WebKit").empty(); },
      nullptr, kHelperWaitUs);
}

}  // namespace

Result<app_config::ApplicationContext> build_context_on_thread(std::string_view release_base_url) {
  ContextJob job;
  job.release_base_url = std::string(release_base_url);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) return Err(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (!job.result) return Err("the application context failed during creation: " + job.result.error());
  return std::move(job.result);
}

GdkPixbuf* icon() {
  GInputStream* png = g_memory_input_stream_new_from_data(detail::icon_png, detail::icon_png_size, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(png, nullptr, nullptr);
  g_object_unref(png);
  return pixbuf;
}

GtkWindow* create_window(const app_config::WindowConfig& config) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_role(window, config.label.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* pixbuf = icon()) {
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
  }
  return window;
}

void run() {
  auto state = lib::start_backend_or_exit(std::string(app_config::kPageOrigin));
  // Lives for the rest of the process: the dialog takes its answers from it.
  auto* hooks = new window_hooks::WindowHooks(read_window_hooks());

  auto built = build_context_on_thread(hooks->release_base_url.value_or(std::string(app_config::release_base_url())));
  if (!built) fail(built.error());
  // Lives for the rest of the process, like the window.
  const auto* context = new app_config::ApplicationContext(std::move(*built));

  g_set_prgname(std::string(app_config::kIdentifier).c_str());
  g_set_application_name(std::string(app_config::kProductName).c_str());
  // The X11 window class, from GTK's own option, which it reads before it
  // opens the display: the group leader window carries it as well.
  std::string class_option = "--class=" + std::string(app_config::kWindowClass);
  std::string program = std::string(app_config::kIdentifier);
  char* gtk_args[] = {program.data(), class_option.data(), nullptr};
  int gtk_argc = 2;
  char** gtk_argv = gtk_args;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    const char* display = gdk_get_display_arg_name();
    fail(std::string("an error occurred while running the application: cannot open display") +
         (display != nullptr ? std::string(" ") + display : std::string()));
  }

  GtkWindow* window = create_window(context->window);
  WebKitWebView* view = webview::create_view(*context, hooks->automation);
  auto open_dialog = [window, hooks](const json_fields::Value& options, channel::CommandChannel::Reply reply) {
    if (hooks->dialog_answers) {
      const auto answer = window_hooks::next_dialog_answer(*hooks, options);
      reply(answer ? bridge::ok_reply(*answer) : bridge::ok_reply(nullptr));
      return;
    }
    auto shared_reply = std::make_shared<channel::CommandChannel::Reply>(std::move(reply));
    auto opened = dialog::open(window, options, [shared_reply](std::optional<std::string> path) {
      (*shared_reply)(path ? bridge::ok_reply(*path) : bridge::ok_reply(nullptr));
    });
    if (!opened) (*shared_reply)(bridge::err_reply(opened.error()));
  };
  // Cleared when the view goes with the window, so a late event finds no view.
  static WebKitWebView* live_view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&live_view));
  auto* channel = new channel::CommandChannel(state, app_config::config_answer_json(*context), open_dialog,
                                              [](const std::string& name, const std::string& payload) {
                                                if (live_view != nullptr) webview::send_event(live_view, name, payload);
                                              });
  if (hooks->large_reply_bytes) channel->set_large_reply_limit(*hooks->large_reply_bytes);
  if (hooks->large_reply_encoding == "identity") channel->set_large_reply_encoding(channel::BodyEncoding::Identity);
  webview::attach_channel(view, *channel);

  // Lives for the rest of the process, like the window.
  auto* close = new close_flow::CloseFlow({.runs_live = [] { return !lib::live_jobs().empty(); },
                                           .ask_page =
                                               [channel] {
                                                 return channel->send_to_page(
                                                     std::string(close_flow::kCloseRequestedEvent),
                                                     json::dump(lib::to_json(lib::live_jobs())));
                                               },
                                           .close = [window] { gtk_widget_destroy(GTK_WIDGET(window)); }},
                                          kPageAnswerLimit);
  channel->set_close_answer([close](std::string_view answer) { return close->answer(answer); });

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  close_on_every_request(window, view, *close);
  webview::load_start_page(view);
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  gtk_main();
  end_runs(state);
  wait_for_web_helpers();
  // Workers may still run; they hold clones of what they use.
  worker::exit_after_flush(0);
}

}  // namespace velquin::window
