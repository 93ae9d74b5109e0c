#pragma once
// The command channel between the page and the back end, on the main
// thread's side. Each message from the page is answered exactly once, on the
// main thread, with a reply text ({"ok":...} or {"err":"TEXT"}):
//   - the shell's own operations (__listen, __unlisten, __config, __dialog,
//     __close, __live_jobs) run on the main thread and never reach the
//     dispatcher;
//   - every command goes to one dispatcher, whose threads run it, so a scan
//     or a command waiting behind a sync run never stalls the window; its
//     answer comes back through the main loop, and an answer meant for a page
//     that has since been replaced (a reload) is dropped.
// Events reach the page only for names it listens to; the set is cleared at
// every page load.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "common/json_fields.h"
#include "shell/main_loop.h"

namespace velquin::lib {
struct AppState;
}

namespace velquin::channel {

class CommandChannel {
 public:
  // Takes the reply text; called at most once, on the main thread.
  using Reply = std::function<void(std::string reply_text)>;
  // Opens the native dialog for the options object and replies when it
  // closes; main thread.
  using DialogOpener = std::function<void(const json_fields::Value& options, Reply reply)>;
  // Hands one event the page listens to over to the page; main thread.
  using EventSender = std::function<void(const std::string& name, const std::string& payload)>;

  CommandChannel(std::shared_ptr<lib::AppState> state, std::string config_json, DialogOpener open_dialog,
                 EventSender send_event);
  // Answers what is still running, then stops the dispatcher.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Handles one message (its JSON text); main thread.
  void handle(std::string_view message_json, Reply reply);

  // Takes the page's answer to a close request ("__close"); main thread.
  using CloseAnswer = std::function<Status(std::string_view answer)>;
  void set_close_answer(CloseAnswer close_answer) { close_answer_ = std::move(close_answer); }

  // Hands an event of the shell's own to the page when the page listens for
  // it; true when it was sent. Main thread.
  bool send_to_page(const std::string& name, const std::string& payload);

  // A new page has been committed: forget its predecessor's subscriptions and
  // drop answers still on their way to it.
  void page_loaded();

  // The sink that workers emit through.
  std::shared_ptr<main_loop::MainLoopEventSink> event_sink() const { return sink_; }

 private:
  void handle_reserved(const std::string& cmd, const json_fields::Value& args, Reply reply);
  void deliver_event(const std::string& name, const std::string& payload);

  struct Page {
    uint64_t generation = 0;  // main thread only
  };

  std::shared_ptr<Page> page_;
  std::string config_json_;
  DialogOpener open_dialog_;
  EventSender send_event_;
  CloseAnswer close_answer_;
  std::set<std::string, std::less<>> listened_;
  std::shared_ptr<main_loop::MainLoopEventSink> sink_;
  commands::CommandTable table_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace velquin::channel
