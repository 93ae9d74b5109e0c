// The real view on the embedded page, driven by scripts run in the page.
#include <gtest/gtest.h>

#include <filesystem>

#include "view_harness.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::ViewTest;

class Page : public ViewTest {
 protected:
  // A script prefix that loads the page's own command and event modules.
  std::string modules() const {
    return "const command = await import('" + asset_path("/assets/command-") +
           "');"
           "const events = await import('" +
           asset_path("/assets/event-") + "');";
  }
};

std::string js_text(const std::string& text) { return json::dump(json::Json(text)); }

TEST_F(Page, ShowsTheEmbeddedPageAndAnswersCommands) {
  // The page draws itself into #root once its script has run.
  EXPECT_EQ(call("for (let i = 0; i < 2400 && !document.getElementById('root').childElementCount; ++i)"
                 "  await new Promise(r => setTimeout(r, 50));"
                 "return [document.title, location.href, document.getElementById('root').childElementCount > 0];"),
            R"(["Solvaret","solvaret://localhost/",true])");
  // The reply comes as its UTF-8 bytes (byte values), never as a string.
  EXPECT_EQ(
      call(
          "const answer = await window.webkit.messageHandlers.solvaret.postMessage({cmd: 'get_library_stats', args: {}});"
          "return [Array.isArray(answer), new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array(answer))];"),
      R"([true,"{\"ok\":{\"total_tracks\":0,\"total_artists\":0,\"total_albums\":0,\"total_playlists\":0,\"total_folders\":0}}"])");
}

// Failures reach the page as the bare error text, never as an Error object.
TEST_F(Page, TheCommandModuleResolvesAnswersAndRejectsWithBareTexts) {
  EXPECT_EQ(
      call(modules() + R"(
      const out = [await command.invoke('get_library_stats'), await command.getConfig()];
      for (const [name, args] of [['no_such', {}], ['get_album_tracks', {album: 5, albumArtist: 'x'}]]) {
        try { await command.invoke(name, args); out.push('resolved'); }
        catch (e) { out.push([typeof e, e]); }
      }
      return out;)"),
      R"([{"total_tracks":0,"total_artists":0,"total_albums":0,"total_playlists":0,"total_folders":0},)"
      R"({"version":"0.1.0","releaseBaseUrl":"https://releases.solvaret.invalid"},)"
      R"(["string","command no_such not found"],)"
      R"(["string","invalid args `album` for command `get_album_tracks`: expected a string, found the integer 5"]])");
}

// A large answer comes by its one-time address, its body gzip-packed: the
// command module reads it as it reads any reply, the view's own unpacker
// gives back the reply text; the address answers once, and never a guess.
TEST_F(Page, ALargeAnswerIsReadOnceFromItsAddress) {
  channel_->set_large_reply_limit(32);
  EXPECT_EQ(
      call(modules() + R"(
      const out = [await command.invoke('get_library_stats')];
      try { await command.invoke('get_album_tracks', {album: 5, albumArtist: 'x'}); } catch (e) { out.push(e); }
      const raw = JSON.parse(new TextDecoder().decode(new Uint8Array(
          await window.webkit.messageHandlers.solvaret.postMessage({cmd: 'get_library_stats', args: {}}))));
      const read = async (url) => {
        try {
          const r = await fetch(url);
          const body = r.ok ? r.body.pipeThrough(new DecompressionStream('gzip')) : r.body;
          return [r.status, await new Response(body).text()];
        } catch (e) { return 'refused'; }
      };
      out.push(raw.encoding, await read(raw.at), await read(raw.at), await read('solvaret://localhost/__answers/' + '0'.repeat(32)));
      return out;)"),
      R"([{"total_tracks":0,"total_artists":0,"total_albums":0,"total_playlists":0,"total_folders":0},)"
      R"("invalid args `album` for command `get_album_tracks`: expected a string, found the integer 5","gzip",)"
      R"([200,"{\"ok\":{\"total_tracks\":0,\"total_artists\":0,\"total_albums\":0,\"total_playlists\":0,\"total_folders\":0}}"],)"
      R"([404,"Not found"],[404,"Not found"]])");
}

// A transfer job started from the page: its events arrive in order, the
// last one "all_done".
TEST_F(Page, TransferEventsReachThePageInOrder) {
  const fs::path library = root() / "lib";
  const fs::path player = root() / "player";
  fs::create_directories(library);
  fs::create_directories(player);
  for (const char* name : {"one.flac", "two.flac"}) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1' -ac 2 -metadata title=" +
        std::string(name) + " '" + (library / name).string() + "'";
    ASSERT_EQ(testing::run_shell(command), 0) << command;
  }
  const std::string seen = call(
      modules() + "await command.invoke('add_music_folder', {path: " + js_text(fs::canonical(library).string()) +
      "});" +
      "await command.invoke('scan_library');"
      "const tracks = await command.invoke('get_recently_added', {limit: 20});"
      "const device = await command.invoke('save_device_profile', {input: {name: 'P', root_path: " +
      js_text(player.string()) + R"(}});
      const seen = [];
      let finish;
      const finished = new Promise((resolve) => { finish = resolve; });
      const stop = await events.listen('transfer-progress', (p) => {
        seen.push(p.phase + ' ' + p.status + ' ' + p.items_done + '/' + p.items_total);
        if (p.phase === 'all_done') finish();
      });
      await command.invoke('create_transfer_job', {deviceId: device.id, trackIds: tracks.map((t) => t.id)});
      await finished;
      stop();
      return seen;)");
  EXPECT_EQ(
      seen,
      R"(["copying in_progress 0/2","done completed 1/2","copying in_progress 1/2","done completed 2/2","all_done completed 2/2"])");
}

// Event payloads are data: markup and quotes in them never run.
TEST_F(Page, EventPayloadsStayData) {
  ASSERT_EQ(call(modules() + R"(
      window.received = [];
      await events.listen('sync-progress', (p) => window.received.push(p.error));
      return true;)"),
            "true");
  const std::string hostile[] = {"<img src=x onerror=\"window.__pwned = 1\">", "\"); window.__pwned = 2; (\"",
                                 "'); window.__pwned = 3; //"};
  for (const std::string& text : hostile) channel_->event_sink()->emit("sync-progress", json::Json{{"error", text}});
  EXPECT_EQ(
      call("for (let i = 0; i < 2400 && window.received.length < 3; ++i) await new Promise(r => setTimeout(r, 50));"
           "return [window.received, typeof window.__pwned];"),
      json::dump(json::Json::array({json::Json(hostile), "undefined"})));
}

// Script requests reach neither the media server nor the page's own origin.
TEST_F(Page, ThePolicyRefusesScriptRequestsToTheMediaServerAndThePageOrigin) {
  ASSERT_TRUE(state_->audio_server_port.has_value());
  const std::string port = std::to_string(*state_->audio_server_port);
  EXPECT_EQ(call("const out = [];"
                 "for (const url of ['http://127.0.0.1:" +
                 port +
                 "/art/1_300.jpg', location.origin + '/index.html', '/logo.png']) {"
                 "  try { await fetch(url); out.push('loaded'); } catch (e) { out.push('refused'); }"
                 "}"
                 "return out;"),
            R"(["refused","refused","refused"])");
}

}  // namespace
}  // namespace velquin
