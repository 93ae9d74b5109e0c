/*
 * Holds a close request while runs are live, until the page answers or a one-shot GLib timeout
 * ends the wait. request() moves Idle to Asked and arms the timer; answer() cancels it, and the
 * close hook runs from "leave" or from the timeout.
 */
#include "shell/close_flow.h"

#include <string>

namespace velquin::close_flow {

CloseFlow::CloseFlow(Hooks hooks, std::chrono::milliseconds answer_limit)
    : hooks_(std::move(hooks)), answer_limit_(answer_limit) {}

CloseFlow::~CloseFlow() { stop_timer(); }

void CloseFlow::stop_timer() {
  if (timer_ != 0) g_source_remove(timer_);
  timer_ = 0;
}

gboolean CloseFlow::on_answer_limit(gpointer self) {
  auto* flow = static_cast<CloseFlow*>(self);
  // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten first; otherwise a
  // later stop_timer() would remove a source that no longer exists.
  flow->timer_ = 0;
  flow->state_ = State::Idle;
  flow->hooks_.close();
  return G_SOURCE_REMOVE;
}

bool CloseFlow::request() {
  if (!hooks_.runs_live()) return true;
  // The question is on its way or on screen: one at a time.
  if (state_ != State::Idle) return false;
  // When the page cannot be asked, the state stays Idle and no timer is armed.
  if (!hooks_.ask_page()) return true;
  state_ = State::Asked;
  timer_ = g_timeout_add(static_cast<guint>(answer_limit_.count()), on_answer_limit, this);
  return false;
}

Status CloseFlow::answer(std::string_view word) {
  if (word != "asking" && word != "stay" && word != "leave") {
    return Err("expected \"answer\" to be \"asking\", \"stay\" or \"leave\"");
  }
  if (state_ == State::Idle) return Ok();
  if (word == "asking") {
    stop_timer();
    state_ = State::Asking;
  } else if (word == "stay") {
    stop_timer();
    state_ = State::Idle;
  } else {
    stop_timer();
    state_ = State::Idle;
    hooks_.close();
  }
  return Ok();
}

}  // namespace velquin::close_flow
