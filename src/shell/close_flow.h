#pragma once
// What the window does with a request to close it (its close button, Alt+F4,
// a window manager's close), so that a close never loses a run unasked.
//
// With no sync, transfer or art fix running the window closes at once. While
// one runs, the request is held and handed to the page as the event
// "close-requested"; the page asks the user the same question as before it
// leaves the Devices page during a sync, and answers through the shell:
//   "asking": the question is on screen (the user may take their time);
//   "stay":   nothing closes, the runs go on;
//   "leave":  the window closes, and the end of the application stops the
//             runs cleanly.
// A page that does not listen, or says nothing within the answer limit
// (hung, or still loading), does not keep the window open: it closes.
#include <chrono>
#include <functional>
#include <string_view>

#include <glib.h>

#include "common/result.h"

namespace velquin::close_flow {

inline constexpr std::string_view kCloseRequestedEvent = "close-requested";

class CloseFlow {
 public:
  struct Hooks {
    // Whether a sync, transfer or art fix runs now.
    std::function<bool()> runs_live;
    // Sends "close-requested" to the page; false when the page does not
    // listen for it.
    std::function<bool()> ask_page;
    // Closes the window.
    std::function<void()> close;
  };

  CloseFlow(Hooks hooks, std::chrono::milliseconds answer_limit);
  ~CloseFlow();
  CloseFlow(const CloseFlow&) = delete;
  CloseFlow& operator=(const CloseFlow&) = delete;

  // A close request; main thread. True: close now. False: held (the page
  // was asked, or is asking already).
  bool request();

  // The page's answer: "asking", "stay" or "leave"; main thread. An answer
  // while nothing was asked changes nothing.
  Status answer(std::string_view word);

  bool waiting_for_page() const { return state_ != State::Idle; }

 private:
  enum class State { Idle, Asked, Asking };
  static gboolean on_answer_limit(gpointer self);
  void stop_timer();

  Hooks hooks_;
  std::chrono::milliseconds answer_limit_;
  State state_ = State::Idle;
  guint timer_ = 0;
};

}  // namespace velquin::close_flow
