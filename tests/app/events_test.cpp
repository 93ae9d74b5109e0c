/*
 * Checks that events become whole JSON lines, in order, without holding up the code that emits
 * them. A LineEventSink checks the event name and hands a line to a LineWriter, which passes bytes
 * to the function it was given: a string append in the simple tests, a pipe in the threaded ones.
 * Output is inspected after a flush or after the writer is gone, because emit may return before
 * its line is written.
 */
#include "app/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/json_fields.h"
#include "device/sync_engine.h"

namespace velquin::events {
namespace {

TEST(Events, NamesFollowTheShellRule) {
  for (const char* ok : {"sync-progress", "transfer-progress", "art-fix-progress", "a/b:c_d-9"}) {
    EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  }
  // A trailing newline must be refused as well, since an event takes exactly one line of output.
  for (const char* bad : {"", "sync progress", "sync.progress", "sync-progress\n", "\xC3\xA9vent", "a*b"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(Events, ABadNameIsDroppedAndAGoodOneBecomesALine) {
  std::string out;
  {
    // Declared before the sink that uses it, so it is destroyed after the sink.
    LineWriter writer([&](std::string_view bytes) {
      out.append(bytes);
      return true;
    });
    LineEventSink sink(writer);
    sink.emit("sync progress", json::Json::object({{"x", 1}}));
    // The expected text has job_id before error, so keys must keep the order of insertion and not
    // be sorted.
    json::Json payload = json::Json::object();
    payload["job_id"] = 3;
    payload["error"] = nullptr;
    // The byte FF cannot occur in UTF-8; it must come out as the replacement character EF BF BD
    // instead of making the dump fail.
    payload["title"] = std::string("bad \xFF byte");
    sink.emit(kSyncProgress, payload);
    writer.flush();
  }
  EXPECT_EQ(
      out,
      "{\"event\":\"sync-progress\",\"payload\":{\"job_id\":3,\"error\":null,\"title\":\"bad \xEF\xBF\xBD byte\"}}\n");
}

// Reads everything from fd until end of file.
std::string read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Ends on an error as well as on end of file. A pipe reports end of file once every write end
    // is closed, so the caller must close its own before joining the reader.
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
}

TEST(Events, ManyThreadsKeepLinesWholeAndTheirOwnOrder) {
  constexpr int kThreads = 4;
  constexpr int kEvents = 1000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // Has to run while events are emitted: 4000 lines of over 200 bytes exceed a usual pipe buffer,
  // and the writer would stall with no reader.
  std::thread reader([&] { received = read_all(fds[0]); });
  {
    LineWriter writer([&](std::string_view bytes) { return write_all(fds[1], bytes); });
    LineEventSink sink(writer);
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
      emitters.emplace_back([&sink, t] {
        for (int i = 0; i < kEvents; ++i) {
          json::Json payload = json::Json::object();
          payload["thread"] = t;
          payload["seq"] = i;
          payload["padding"] = std::string(200, static_cast<char>('a' + t));
          sink.emit(kTransferProgress, payload);
        }
      });
    }
    // No flush follows, so the line count at the end also shows that destroying the writer
    // delivers what is still queued.
    for (auto& e : emitters) e.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // Holds the next expected seq for each thread. Lines of different threads may mix freely; within
  // one thread they must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0, start = 0;
  while (start < received.size()) {
    const size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto line = json_fields::parse(std::string_view(received).substr(start, end - start));
    ASSERT_TRUE(line) << "not a whole line at byte " << start;
    const auto& payload = (*line)["payload"];
    const int t = payload["thread"].get<int>();
    EXPECT_EQ(payload["seq"].get<int>(), next[t]) << "thread " << t;
    // Continues from the number seen, so one gap gives one failure: if 6 is expected and 8
    // arrives, the next expected is 9.
    next[t] = payload["seq"].get<int>() + 1;
    ++lines;
    start = end + 1;
  }
  // Catches events lost at the end of a thread's run, which the sequence check cannot notice.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEvents));
}

TEST(Events, EmitReturnsWhileNobodyReadsTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kEvents = 2000;  // about 2 MB: far beyond what a pipe buffers
  {
    LineWriter writer([&](std::string_view bytes) { return write_all(fds[1], bytes); });
    LineEventSink sink(writer);
    json::Json payload = json::Json::object();
    payload["padding"] = std::string(1000, 'p');
    for (int i = 0; i < kEvents; ++i) sink.emit(kArtFixProgress, payload);
    // Every emit has returned although the writer is stuck on a full pipe.
    // Now read, so the writer can finish.
    std::thread reader([&] {
      size_t newlines = 0;
      char buffer[65536];
      // Counts lines instead of waiting for end of file, because the write end stays open until
      // this block is over.
      while (newlines < kEvents) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) newlines += buffer[i] == '\n';
      }
      EXPECT_EQ(newlines, static_cast<size_t>(kEvents));
    });
    writer.flush();
    reader.join();
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Events, AClosedSinkDropsLateEvents) {
  std::string out;
  LineWriter writer([&](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  LineEventSink sink(writer);
  // Closes just the sink; the writer still works, so the flush below would bring out any line that
  // had slipped through.
  sink.close();
  sink.emit(kSyncProgress, json::Json::object());
  writer.flush();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velquin::events

namespace velquin::events {
namespace {

TEST(Events, SyncProgressCallbackEmitsTheRecordAsSyncProgress) {
  std::string out;
  {
    LineWriter writer([&](std::string_view bytes) {
      out.append(bytes);
      return true;
    });
    // The sink is shared with the callback but still relies on writer, which therefore has to
    // outlive the callback.
    auto callback = sync::sync_progress_callback(std::make_shared<LineEventSink>(writer));
    models::SyncProgressEvent event;
    event.job_id = 9;
    event.action_index = 1;
    event.total_actions = 2;
    event.current_action = "COPY";
    event.current_file = "/Music/a.flac";
    event.bytes_done = 10;
    event.bytes_total = 20;
    event.status = "in_progress";
    callback(event);
    writer.flush();
  }
  // The event's error is left unset and must appear as null, not be left out.
  EXPECT_EQ(out,
            "{\"event\":\"sync-progress\",\"payload\":{\"job_id\":9,\"action_index\":1,\"total_actions\":2,"
            "\"current_action\":\"COPY\",\"current_file\":\"/Music/a.flac\",\"bytes_done\":10,\"bytes_total\":20,"
            "\"status\":\"in_progress\",\"error\":null}}\n");
}

}  // namespace
}  // namespace velquin::events
