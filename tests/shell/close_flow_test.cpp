// A close of the window while runs go on: held and put to the page, which
// answers; on a real GLib main loop, without a window.
#include "shell/close_flow.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace velquin::close_flow {
namespace {

using namespace std::chrono_literals;

// Turns the default main context until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Window {
  bool runs = true;
  bool listens = true;
  int asked = 0;
  int closed = 0;

  CloseFlow flow(std::chrono::milliseconds limit) {
    return CloseFlow({.runs_live = [this] { return runs; },
                      .ask_page =
                          [this] {
                            if (listens) ++asked;
                            return listens;
                          },
                      .close = [this] { ++closed; }},
                     limit);
  }
};

TEST(CloseFlow, ClosesAtOnceWhenNothingRunsOrNoPageListens) {
  struct Case {
    const char* name;
    bool runs;
    bool listens;
  };
  for (const Case& c : {Case{"nothing runs", false, true}, Case{"no page listens", true, false}}) {
    Window window{.runs = c.runs, .listens = c.listens};
    CloseFlow flow = window.flow(1h);
    EXPECT_TRUE(flow.request()) << c.name;
    EXPECT_EQ(window.asked, 0) << c.name;
    EXPECT_FALSE(flow.waiting_for_page()) << c.name;
  }
}

TEST(CloseFlow, WhileARunGoesOnThePageIsAskedOnceAndItsAnswerDecides) {
  Window window;
  CloseFlow flow = window.flow(1h);
  EXPECT_FALSE(flow.request());
  EXPECT_FALSE(flow.request());  // the close button pressed again meanwhile
  EXPECT_EQ(window.asked, 1);
  ASSERT_TRUE(flow.answer("asking"));
  ASSERT_TRUE(flow.answer("stay"));
  EXPECT_EQ(window.closed, 0);
  EXPECT_FALSE(flow.waiting_for_page());

  // Asked anew the next time, and "leave" closes.
  EXPECT_FALSE(flow.request());
  EXPECT_EQ(window.asked, 2);
  ASSERT_TRUE(flow.answer("leave"));
  EXPECT_EQ(window.closed, 1);
}

TEST(CloseFlow, APageThatSaysNothingDoesNotKeepTheWindowOpen) {
  Window window;
  CloseFlow flow = window.flow(20ms);
  EXPECT_FALSE(flow.request());
  ASSERT_TRUE(spin_until([&] { return window.closed == 1; }));
  EXPECT_FALSE(flow.waiting_for_page());
}

TEST(CloseFlow, AUserTakingTheirTimeOverTheQuestionIsWaitedFor) {
  Window window;
  CloseFlow flow = window.flow(20ms);
  EXPECT_FALSE(flow.request());
  ASSERT_TRUE(flow.answer("asking"));
  // Well past the limit: the question is on screen, nothing closes.
  const auto until = std::chrono::steady_clock::now() + 200ms;
  spin_until([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(window.closed, 0);
  ASSERT_TRUE(flow.answer("leave"));
  EXPECT_EQ(window.closed, 1);
}

TEST(CloseFlow, AnAnswerNobodyAskedForChangesNothingAndAnUnknownOneIsRefused) {
  Window window;
  CloseFlow flow = window.flow(1h);
  EXPECT_TRUE(flow.answer("leave"));
  EXPECT_EQ(window.closed, 0);
  EXPECT_FALSE(flow.request());
  auto refused = flow.answer("quit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "expected \"answer\" to be \"asking\", \"stay\" or \"leave\"");
  EXPECT_TRUE(flow.waiting_for_page());
  EXPECT_EQ(window.closed, 0);
}

}  // namespace
}  // namespace velquin::close_flow
