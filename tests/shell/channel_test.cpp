// The command channel and the event sink on a real GLib main loop, without a
// web view: answers and events reach the main thread, a command blocked on
// the database leaves the loop running, events keep their order.
#include <glib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.h"
#include "shell/channel.h"
#include "shell/main_loop.h"
#include "support/temp_env.h"

namespace velquin {
namespace {

// Turns the default main context until `done` holds or the limit passes.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(MainLoopEventSink, KeepsEachThreadsOrderAndNeverWaitsForTheLoop) {
  main_loop::MainLoopEventSink sink;
  std::vector<std::pair<int, int>> received;
  sink.set_target([&](const std::string& name, const std::string& payload) {
    EXPECT_EQ(name, "transfer-progress");
    auto value = json_fields::Value::parse(payload);
    received.emplace_back(value["thread"].get<int>(), value["n"].get<int>());
  });
  constexpr int kThreads = 4;
  constexpr int kEvents = 1000;
  // The loop does not turn while the threads emit: every emit must return
  // on its own.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int n = 0; n < kEvents; ++n) sink.emit("transfer-progress", json::Json{{"thread", t}, {"n", n}});
    });
  }
  for (auto& thread : threads) thread.join();
  // One burst, one main-loop source.
  EXPECT_EQ(sink.sources_added(), 1u);
  ASSERT_TRUE(spin_until([&] { return received.size() == kThreads * kEvents; }));
  std::vector<int> next(kThreads, 0);
  for (const auto& [thread, n] : received) {
    ASSERT_EQ(n, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  // A later burst gets a source of its own.
  sink.emit("transfer-progress", json::Json{{"thread", 0}, {"n", kEvents}});
  EXPECT_EQ(sink.sources_added(), 2u);
  ASSERT_TRUE(spin_until([&] { return received.size() == kThreads * kEvents + 1; }));
}

class Channel : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    auto state = lib::start_backend();
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
    channel_ = std::make_unique<channel::CommandChannel>(
        state_, R"({"version":"0.1.0","releaseBaseUrl":"https://r.example"})", nullptr,
        [this](const std::string& name, const std::string& payload) { events_.push_back(name + " " + payload); });
  }
  void TearDown() override {
    channel_.reset();
    spin_until([] { return false; }, std::chrono::milliseconds(20));
  }

  // Sends one message and answers its reply text once the loop delivers it.
  std::string send(const std::string& message) {
    std::optional<std::string> reply;
    channel_->handle(message, [&reply](std::string text) { reply = std::move(text); });
    if (!spin_until([&] { return reply.has_value(); })) return "no answer";
    return *reply;
  }

  std::shared_ptr<lib::AppState> state_;
  std::unique_ptr<channel::CommandChannel> channel_;
  std::vector<std::string> events_;
};

TEST_F(Channel, AnswersCommandsAndTheShellsOwnOperations) {
  EXPECT_EQ(send(R"({"cmd":"get_library_stats","args":{}})"),
            R"({"ok":{"total_tracks":0,"total_artists":0,"total_albums":0,"total_playlists":0,"total_folders":0}})");
  EXPECT_EQ(send(R"({"cmd":"no_such","args":{}})"), R"({"err":"command no_such not found"})");
  EXPECT_EQ(send(R"({"cmd":"get_album_tracks","args":{"album":5,"albumArtist":"x"}})"),
            R"({"err":"invalid args `album` for command `get_album_tracks`: expected a string, found the integer 5"})");
  EXPECT_EQ(send(R"({"cmd":"__config"})"), R"({"ok":{"version":"0.1.0","releaseBaseUrl":"https://r.example"}})");
  EXPECT_EQ(send(R"({"cmd":"__listen","args":{"event":"sync-progress"}})"), R"({"ok":null})");
  EXPECT_EQ(send(R"({"cmd":"__listen","args":{}})"),
            R"({"err":"invalid args `event` for command `__listen`: expected \"event\" to be an event name"})");
  EXPECT_EQ(send(R"({"cmd":"__dialog","args":{"options":{}}})"), R"({"err":"No dialog is available"})");
  EXPECT_EQ(send(R"({"cmd":"__nothing"})"), R"({"err":"command __nothing not found"})");
  EXPECT_EQ(send("[]"), R"({"err":"invalid message: expected an object, found an array of 0 elements"})");
}

TEST_F(Channel, EventsReachThePageOnlyForNamesItListensTo) {
  auto sink = channel_->event_sink();
  sink->emit("sync-progress", json::Json{{"n", 1}});
  spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(send(R"({"cmd":"__listen","args":{"event":"sync-progress"}})"), R"({"ok":null})");
  sink->emit("sync-progress", json::Json{{"n", 2}});
  sink->emit("transfer-progress", json::Json{{"n", 3}});
  ASSERT_TRUE(spin_until([&] { return !events_.empty(); }));
  spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(events_, std::vector<std::string>{R"(sync-progress {"n":2})"});
  // A new page starts with no subscription.
  channel_->page_loaded();
  sink->emit("sync-progress", json::Json{{"n", 4}});
  EXPECT_EQ(send(R"({"cmd":"__unlisten","args":{"event":"sync-progress"}})"), R"({"ok":null})");
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(Channel, ThePagesAnswerToACloseReachesTheWindowAndItsEventOnlyAListeningPage) {
  EXPECT_EQ(send(R"({"cmd":"__live_jobs"})"), R"({"ok":{"sync":[],"transfer":[],"art_fix":[]}})");
  EXPECT_EQ(send(R"({"cmd":"__close","args":{"answer":"leave"}})"), R"({"err":"No window to close"})");
  std::vector<std::string> answers;
  channel_->set_close_answer([&](std::string_view answer) -> Status {
    if (answer == "quit") return Err("unknown");
    answers.emplace_back(answer);
    return Ok();
  });
  EXPECT_EQ(send(R"({"cmd":"__close","args":{"answer":"asking"}})"), R"({"ok":null})");
  EXPECT_EQ(send(R"({"cmd":"__close","args":{"answer":"quit"}})"),
            R"({"err":"invalid args `answer` for command `__close`: unknown"})");
  EXPECT_EQ(send(R"({"cmd":"__close","args":{}})"),
            R"({"err":"invalid args `answer` for command `__close`: expected a text"})");
  EXPECT_EQ(answers, std::vector<std::string>{"asking"});

  EXPECT_FALSE(channel_->send_to_page("close-requested", "{}"));
  EXPECT_EQ(send(R"({"cmd":"__listen","args":{"event":"close-requested"}})"), R"({"ok":null})");
  EXPECT_TRUE(channel_->send_to_page("close-requested", "{}"));
  EXPECT_EQ(events_, std::vector<std::string>{"close-requested {}"});
}

// A command waiting for the database (a sync run holds it) leaves the loop
// turning, and a cancel sent after it answers first.
TEST_F(Channel, ABlockedCommandLeavesTheLoopRunningAndACancelAnswersFirst) {
  auto held = state_->database->lock();
  ASSERT_TRUE(held);
  std::vector<std::string> order;
  channel_->handle(R"({"cmd":"get_library_stats","args":{}})", [&](std::string) { order.emplace_back("stats"); });
  channel_->handle(R"({"cmd":"cancel_sync_job","args":{"jobId":7}})",
                   [&](std::string text) { order.push_back("cancel " + text); });
  int ticks = 0;
  const guint timer = g_timeout_add(
      5,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &ticks);
  ASSERT_TRUE(spin_until([&] { return !order.empty(); }));
  EXPECT_EQ(order, std::vector<std::string>{R"(cancel {"err":"Job not found or already completed"})"});
  const int before = ticks;
  ASSERT_TRUE(spin_until([&] { return ticks >= before + 5; }));
  EXPECT_EQ(order.size(), 1u);
  held->unlock();
  ASSERT_TRUE(spin_until([&] { return order.size() == 2; }));
  EXPECT_EQ(order[1], "stats");
  g_source_remove(timer);
}

// What a gzip body unpacks to, read by zlib's own inflater; "not gzip" when
// it is no whole gzip stream.
std::string gunzip(const std::string& packed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return "no inflater";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "not gzip";
}

// The reply text a stored answer carries.
std::string unpacked(const channel::StoredAnswer& answer) {
  return answer.encoding == channel::BodyEncoding::Gzip ? gunzip(answer.body) : answer.body;
}

// A reply above the limit waits in the store under a one-time address; the
// text kept there is the reply the message would have carried.
TEST(AnswerStore, KeepsEachReplyForOneReadUnderAnAddressOfItsOwn) {
  channel::AnswerStore store;
  const std::string small = R"({"ok":[1,2]})";
  EXPECT_EQ(channel::deliverable_reply(channel::prepare_reply(small, small.size()), store), small);
  EXPECT_EQ(store.size(), 0u);

  const std::string big = R"({"ok":")" + std::string(64, 'x') + R"("})";
  const auto plain = [&] { return channel::prepare_reply(big, 16, channel::BodyEncoding::Identity); };
  const auto first = json_fields::Value::parse(channel::deliverable_reply(plain(), store));
  const auto second = json_fields::Value::parse(channel::deliverable_reply(plain(), store));
  ASSERT_TRUE(first.is_object() && first.size() == 1 && first["at"].is_string());
  const std::string address = first["at"].get<std::string>();
  const std::string other = second["at"].get<std::string>();
  EXPECT_TRUE(address.starts_with("solvaret://localhost/__answers/")) << address;
  EXPECT_EQ(address.size(), std::string_view("solvaret://localhost/__answers/").size() + 32);
  EXPECT_NE(address, other);

  // Read once, then gone; a near address, another prefix or a bare id finds nothing.
  const std::string id = address.substr(address.rfind('/') + 1);
  for (const std::string& miss : {address + "x", address.substr(0, address.size() - 1), "solvaret://localhost/" + id,
                                  "solvaret://other/__answers/" + id, id}) {
    EXPECT_FALSE(store.take(miss)) << miss;
  }
  const auto taken = store.take(address);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body, big);
  EXPECT_EQ(taken->encoding, channel::BodyEncoding::Identity);
  EXPECT_FALSE(store.take(address));
  EXPECT_EQ(store.size(), 1u);
  store.clear();
  EXPECT_FALSE(store.take(other));
}

// The value at `path` of `reply`, rebuilt from the spans the way the page
// reads them: the text around the spans with an empty list, then each span's
// elements appended. Empty when the spans do not cut a list's inside.
std::optional<json_fields::Value> read_in_pieces(const std::string& reply, const channel::ListPieces& pieces) {
  const auto& spans = pieces.spans;
  if (spans.empty() || reply[spans.front().first - 1] != '[' || reply[spans.back().second] != ']') return std::nullopt;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first != spans[i - 1].second + 1 || reply[spans[i - 1].second] != ',') return std::nullopt;
  }
  auto value = json_fields::Value::parse(reply.substr(0, spans.front().first) + reply.substr(spans.back().second));
  json_fields::Value* list = &value;
  for (const auto& key : pieces.path) list = &(*list)[key];
  if (!list->is_array() || !list->empty()) return std::nullopt;
  for (const auto& [begin, end] : spans) {
    for (auto& element : json_fields::Value::parse("[" + reply.substr(begin, end - begin) + "]")) {
      list->push_back(std::move(element));
    }
  }
  return value;
}

// The long list of a reply is found where the page looks for it, cut into
// runs of whole elements however its texts are escaped; anything else gets
// no pieces and is parsed whole.
TEST(ListPieces, CutTheLongListIntoRunsThatReadBackToTheSameValue) {
  const std::string odd = R"({"t":"a\"],[{\\","u":"\u00e9 \n \")\"","n":-1.5e3,"b":[true,false,null],"e":{}})";
  const std::string tracks = R"([{"id":1,"title":"\u00e9t\u00e9"},{"id":2,"title":"\u2603 ]}"},)" + odd +
                             R"(,7,"x",[],{"id":3}])";
  const std::string utf8 = "[\"\xC3\xA9t\xC3\xA9\",\"\xF0\x9F\x8E\xB5,]\",\"\xEF\xBF\xBD\"]";
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> path;
  };
  const Case found[] = {
      {"an answer that is a list", R"({"ok":)" + tracks + "}", {"ok"}},
      {"a list under a key of the answer",
       R"({"ok":{"tracks":)" + tracks + R"(,"playlists":[{"a":1},{"b":2}],"last_sync":null}})",
       {"ok", "tracks"}},
      {"the longest of several lists",
       R"({"ok":{"device_id":7,"device_name":"P [1]","small":[1,2,3],"actions":)" + tracks + R"(,"total_copy":3}})",
       {"ok", "actions"}},
      {"text in UTF-8", R"({"ok":)" + utf8 + "}", {"ok"}},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.name);
    const auto pieces = channel::find_list_pieces(c.reply, 8);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->path, c.path);
    EXPECT_GE(pieces->spans.size(), 2u);
    const auto read = read_in_pieces(c.reply, *pieces);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, json_fields::Value::parse(c.reply));
  }

  const Case none[] = {
      {"an error", R"({"err":"Failed to load device: [1,2,3]"})", {}},
      {"no list", R"({"ok":{"a":1,"b":"[1,2,3,4,5,6,7,8,9]"}})", {}},
      {"a list of one run", R"({"ok":[1,2]})", {}},
      {"a list deeper down", R"({"ok":{"a":{"b":[1111111111,2222222222,3333333333]}}})", {}},
      {"a list under an escaped key", R"({"ok":{"a\"b":[1111111111,2222222222,3333333333]}})", {}},
      {"blanks between elements", R"({"ok":[1111111111, 2222222222, 3333333333]})", {}},
      {"text cut short", R"({"ok":[1111111111,2222222222,3333333333)", {}},
      {"a string left open", R"({"ok":["1111111111,2222222222,3333333333]})", {}},
      {"brackets that do not match", R"({"ok":[1111111111,2222222222,3333333333}})", {}},
  };
  for (const auto& c : none) EXPECT_FALSE(channel::find_list_pieces(c.reply, 8)) << c.name;
}

TEST(ListPieces, TheAddressCarriesThemOnlyWhenTheReplyGoesThroughTheStore) {
  channel::AnswerStore store;
  const std::string reply = R"({"ok":[1111111111,2222222222,3333333333]})";
  auto pieces = channel::find_list_pieces(reply, 8);
  ASSERT_TRUE(pieces);
  EXPECT_EQ(channel::deliverable_reply({.text = {reply}, .large = false, .pieces = pieces}, store), reply);
  // The spans lie in the reply text, however its body is packed.
  for (auto encoding : {channel::BodyEncoding::Identity, channel::BodyEncoding::Gzip}) {
    channel::PreparedReply prepared{
        .text = {encoding == channel::BodyEncoding::Gzip ? *channel::gzip(reply) : reply, encoding},
        .large = true,
        .pieces = pieces};
    const auto value = json_fields::Value::parse(channel::deliverable_reply(std::move(prepared), store));
    EXPECT_EQ(value["list"], json_fields::Value::parse(R"(["ok"])"));
    EXPECT_EQ(value["pieces"], json_fields::Value::parse(R"([[7,17],[18,28],[29,39]])"));
    const auto taken = store.take(value["at"].get<std::string>());
    ASSERT_TRUE(taken);
    EXPECT_EQ(unpacked(*taken), reply);
  }
}

// Above the limit a reply's body is packed by default and says so; it
// unpacks to the very reply text, whatever it holds, and within the limit
// (up to a reply of exactly the limit) the text comes as itself.
TEST(PackedReplies, UnpackToTheReplyTextAndOnlyAboveTheLimit) {
  std::string tracks = R"({"ok":[)";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) tracks += ',';
    tracks += R"({"id":)" + std::to_string(i) + R"(,"title":"Take )" + std::to_string(i) +
              R"(","artist":"\u00c9mile \"Q\"","album":"Unknown","path":"/music/Take )" + std::to_string(i) +
              R"(.mp3","duration":1.044})";
  }
  tracks += "]}";
  const std::string utf8 = "{\"ok\":\"\xC3\xA9t\xC3\xA9 \xE2\x99\xAB \xF0\x9F\x8E\xB5 \xEF\xBF\xBD\\u0000\"}";
  const std::string error = R"({"err":"Failed to load device: the player at /media/\"x\" is gone"})";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t limit;
    bool large;
  };
  const Case cases[] = {
      {"a long track list", tracks, channel::kLargeReplyBytes, true},
      {"text in UTF-8", utf8, 16, true},
      {"an error", error, 16, true},
      {"a reply of exactly the limit", tracks.substr(0, 4096), 4096, false},
      {"a reply one byte over the limit", tracks.substr(0, 4097), 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel::AnswerStore store;
    const std::string delivered = channel::deliverable_reply(channel::prepare_reply(c.reply, c.limit), store);
    if (!c.large) {
      EXPECT_EQ(delivered, c.reply);
      EXPECT_EQ(store.size(), 0u);
      continue;
    }
    const auto address = json_fields::Value::parse(delivered);
    EXPECT_EQ(address.value("encoding", ""), "gzip");
    const auto taken = store.take(address["at"].get<std::string>());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->encoding, channel::BodyEncoding::Gzip);
    EXPECT_EQ(gunzip(taken->body), c.reply);
  }
  // What packing is for: far fewer bytes for a track list.
  EXPECT_LT(channel::gzip(tracks)->size() * 4, tracks.size());
}

// The blocks packed apart join into one stream that unpacks to the text,
// at every size around a block's edge.
TEST(PackedReplies, BlocksJoinIntoOneStreamAtEverySize) {
  std::string text;
  std::minstd_rand next(7);
  for (std::size_t i = 0; i < 3 * channel::kPackBlockBytes + 5; ++i)
    text.push_back(static_cast<char>('a' + next() % 20));
  constexpr std::size_t kBlock = channel::kPackBlockBytes;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, text.size()}) {
    SCOPED_TRACE(size);
    const auto packed = channel::gzip(std::string_view(text).substr(0, size));
    ASSERT_TRUE(packed);
    EXPECT_EQ(gunzip(*packed), text.substr(0, size));
  }
}

TEST_F(Channel, ALargeAnswerWaitsForTheCurrentPageOnly) {
  const std::string stats =
      R"({"ok":{"total_tracks":0,"total_artists":0,"total_albums":0,"total_playlists":0,"total_folders":0}})";
  channel_->set_large_reply_limit(64);
  for (auto encoding : {channel::BodyEncoding::Gzip, channel::BodyEncoding::Identity}) {
    channel_->set_large_reply_encoding(encoding);
    const std::string reply = send(R"({"cmd":"get_library_stats","args":{}})");
    const auto value = json_fields::Value::parse(reply);
    ASSERT_TRUE(value.contains("at")) << reply;
    EXPECT_EQ(value.contains("encoding"), encoding == channel::BodyEncoding::Gzip) << reply;
    const auto taken = channel_->answers().take(value["at"].get<std::string>());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->encoding, encoding);
    EXPECT_EQ(unpacked(*taken), stats);
  }
  // Replies within the limit still come as themselves.
  EXPECT_EQ(send(R"({"cmd":"no_such","args":{}})"), R"({"err":"command no_such not found"})");
  // What a page left unread is gone once another page loads.
  const auto unread = json_fields::Value::parse(send(R"({"cmd":"get_library_stats","args":{}})"));
  channel_->page_loaded();
  EXPECT_EQ(channel_->answers().size(), 0u);
  EXPECT_FALSE(channel_->answers().take(unread["at"].get<std::string>()));
}

// An answer that comes after the page was replaced (a reload) is dropped.
TEST_F(Channel, AnAnswerForAPageThatHasGoneIsDropped) {
  auto held = state_->database->lock();
  ASSERT_TRUE(held);
  bool answered = false;
  channel_->handle(R"({"cmd":"get_library_stats","args":{}})", [&](std::string) { answered = true; });
  channel_->page_loaded();
  held->unlock();
  EXPECT_EQ(send(R"({"cmd":"get_library_stats","args":{}})").rfind(R"({"ok":)", 0), 0u);
  spin_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace velquin
