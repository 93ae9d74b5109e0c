// The art-fix job on a real library.db, real folders and MP3s with TagLib
// pictures, images encoded by the tests, and a scripted stand-in for the
// network side (lookups answer what each test sets; the artist image is
// written to the cache as given). Events are recorded in order; the worker is
// stopped at chosen events instead of sleeping.
#include "artwork/art_fix_job.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "artwork/online_art_sources.h"
#include "artwork/service_settings.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/worker.h"
#include "library/album_art.h"
#include "library/image_fixtures.h"
#include "library/library_fixtures.h"
#include "library/scanner.h"
#include "support/fake_services.h"
#include "support/gate.h"
#include "support/recording_sink.h"

namespace velquin::art_fix_job {
namespace {

namespace fs = std::filesystem;
using models::ArtFixCandidate;
using models::ArtFixJobOptions;
using testing::as_text;
using testing::make_mp3;
using testing::write_file;

// The network side as each test scripts it.
class ScriptedSources final : public ArtSources {
 public:
  // Answers are scripted by album name alone; the artist and track count are just recorded. An
  // unscripted name gets a successful answer without art rather than an error, which is how "D
  // Nothing" in the mixed run ends as "No art found online". The note comes before the lock is
  // taken because it locks the same non-recursive mutex itself.
  http_client::Fetched<AlbumArt> lookup_album_art(const std::string& album_name, const std::string& album_artist,
                                                  std::uint64_t track_count) override {
    note("album:" + album_name + "|" + album_artist + "|" + std::to_string(track_count));
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = albums_.find(album_name);
    if (found == albums_.end()) return AlbumArt{std::nullopt, "none"};
    return found->second;
  }

  // A missing identifier is recorded as "-", so "artist:Sure|-" and "artist:Known|mb-2" tell
  // whether the stored one was handed over. An unscripted name gets an empty result, which the job
  // reports as "No confident match found".
  http_client::Fetched<ArtistImage> lookup_artist_image(const std::string& artist_name,
                                                        const std::optional<std::string>& known_mbid) override {
    note("artist:" + artist_name + "|" + known_mbid.value_or("-"));
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = artists_.find(artist_name);
    if (found == artists_.end()) return ArtistImage{};
    return found->second;
  }

  // The image bytes double as the script: two special texts pick an error, anything else lands on
  // disk unchanged and undecoded. The two errors end differently in the job: "Image dimensions too
  // large" leaves the artist uncertain, while "Failed to create file: ..." becomes a failure with
  // that text as its reason.
  Status write_artist_image(std::span<const std::uint8_t> image, const fs::path& destination) override {
    const std::string text = as_text(std::vector<std::uint8_t>(image.begin(), image.end()));
    if (text == "unwritable") return Err("Image dimensions too large");
    if (text == "read-only cache") return Err("Failed to create file: Read-only file system");
    return album_art::replace_file(destination, image);
  }

  // Setting a name a second time replaces its earlier answer. The lock is needed because the
  // worker may be looking up at the same moment.
  void album(const std::string& name, http_client::Fetched<AlbumArt> answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    albums_.insert_or_assign(name, std::move(answer));
  }
  void artist(const std::string& name, http_client::Fetched<ArtistImage> answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    artists_.insert_or_assign(name, std::move(answer));
  }
  // Runs inside every lookup, on the worker, without any lock held.
  void during_lookup(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(mutex_);
    during_lookup_ = std::move(action);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

 private:
  // The hook is copied under the lock and called after it is released. An action may block for a
  // long time or call back into this object; with the mutex still held, the first would stall the
  // test thread in calls() and the second would deadlock.
  void note(std::string call) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(std::move(call));
      action = during_lookup_;
    }
    if (action) action();
  }

  // Guards the four members below, which the test thread sets and reads while the job's worker
  // runs lookups.
  std::mutex mutex_;
  std::map<std::string, http_client::Fetched<AlbumArt>> albums_;
  std::map<std::string, http_client::Fetched<ArtistImage>> artists_;
  std::function<void()> during_lookup_;
  std::vector<std::string> calls_;
};

// The values are positional and must follow the field order of the options struct, as the
// options_json text in the first test spells it out. Low-resolution replacement stays off
// throughout. For example, options(true, false, true, true, true) works albums only, just those
// missing art, asks when uncertain and keeps off the network.
ArtFixJobOptions options(bool albums, bool artists, bool only_missing = true, bool ask = true, bool limit = false) {
  return {albums, artists, only_missing, ask, false, limit};
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Runs jobs against one database that the test and the worker share through a lock. Tests prepare
// rows and files, start a job, wait for its end and then compare three views of it: the events in
// the sink, the item rows and the job row. The helpers take the lock for a single step and let it
// go, so a test must not call them while holding a guard of its own.
class ArtFixJob : public testing::LibraryTest {
 protected:
  // The base fixture has to come first, since it provides the database that is moved here. After
  // the move db_ is empty and access goes through database_. services_ is filled last because it
  // copies the shared pointers; a derived fixture can still swap one before it starts a job.
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = folder("music");
    add_folder(music_);
    database_ = std::make_shared<Guarded<db::Database>>(lock_rank::kDatabase, std::move(*db_));
    db_.reset();
    services_ = {database_, sink_, sources_, job_control::make_registry()};
  }

  // The release comes first: a test that failed while the worker was held at an event would
  // otherwise leave it stopped, and the wait for idle would run into its limit.
  void TearDown() override {
    sink_->release();
    ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(60)));
  }

  // Runs SQL on the shared database.
  void sql(const std::string& statements) {
    // A failed ASSERT leaves just this helper; the calling test goes on, already marked as failed.
    auto guard = database_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->connection().exec(statements)) << statements;
  }

  // A query that fails is recorded and answered with a default value, so the caller's own
  // comparison still runs. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  template <class T = std::string>
  T value(const std::string& query) {
    auto guard = database_->lock();
    EXPECT_TRUE(guard);
    auto read = sqlite::query_value<T>((*guard)->connection(), query);
    EXPECT_TRUE(read) << query << ": " << (read ? "" : read.error());
    return read.value_or(T{});
  }

  // Every item as "kind:name=status|reason", in id order.
  std::vector<std::string> items(int64_t job_id) {
    auto guard = database_->lock();
    EXPECT_TRUE(guard);
    auto rows = (*guard)->get_art_fix_job_items(job_id);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& item : rows.value_or(std::vector<models::ArtFixJobItem>{})) {
      // An item without a reason prints "null", so one that was not reached reads "album:Album
      // 2=pending|null".
      out.push_back(item.kind + ":" + item.entity_name + "=" + item.status + "|" + item.reason.value_or("null"));
    }
    return out;
  }

  // Two things can go wrong and both are checked: the read itself may fail, or it may succeed and
  // find no such job. Either way the test is marked failed and gets an empty row.
  models::ArtFixJob job_row(int64_t job_id) {
    auto guard = database_->lock();
    EXPECT_TRUE(guard);
    auto row = (*guard)->get_art_fix_job(job_id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : models::ArtFixJob{};
  }

  // Answers null after recording the error when the job could not start. Tests that expect a
  // refusal call start_art_fix_job directly instead.
  std::shared_ptr<job_control::JobHandle> start(const ArtFixJobOptions& job_options) {
    auto handle = start_art_fix_job(services_, job_options);
    EXPECT_TRUE(handle) << (handle ? "" : handle.error());
    return handle ? *handle : nullptr;
  }

  // Waits for the job's worker to end (its handle turns "ended").
  void wait_end(const std::shared_ptr<job_control::JobHandle>& handle) {
    // The limit turns a job that never ends into a failed assertion rather than a hung test run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handle->ended() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(handle->ended());
    ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(60)));
  }

  // What the pause and resume commands write after moving the control value.
  void steer_status(int64_t job_id, const char* status) {
    // The result is dropped on purpose: in the race test a job may end between the handle's answer
    // and this write, and that is no failure there.
    auto guard = database_->lock();
    ASSERT_TRUE(guard);
    (void)(*guard)->set_art_fix_job_status_if_active(job_id, status);
  }

  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines()) {
      const std::string prefix = "{\"event\":\"art-fix-progress\",\"payload\":";
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      // The extra 1 drops the closing brace of the outer object. From
      // {"event":"art-fix-progress","payload":{"a":1}} this keeps {"a":1}.
      out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
    }
    return out;
  }

  // Builds the expected text with the same serializer the models offer, so tests compare values
  // and need not repeat the JSON. An empty current text stands for null, and no error is set;
  // tests that expect an error parse the payload instead.
  static std::string progress(uint32_t albums, uint32_t artists, uint32_t processed, uint32_t fixed, uint32_t skipped,
                              uint32_t review, uint32_t failed, const std::string& current, const std::string& phase) {
    models::ArtFixProgress p{
        albums,  artists,     processed, fixed,
        skipped, review,      failed,    current.empty() ? std::nullopt : std::optional<std::string>(current),
        phase,   std::nullopt};
    return models::to_json_text(p);
  }

  // An album folder with one track (album artist "Corpus Album Artist").
  void make_album(const std::string& name, const std::string& cover = {}, std::vector<std::string> pictures = {}) {
    // Gives an album up to two local sources of art: pictures inside the MP3's tags and a
    // cover.jpg beside it. With neither argument the album has a track but no art. The cover is
    // raw text, so a test can also place a file there that is no image.
    make_mp3(music_ / name / "01.mp3", testing::album_tags(name, std::move(pictures)));
    if (!cover.empty()) write_file(music_ / name / "cover.jpg", cover);
  }

  void scan() {
    auto guard = database_->lock();
    ASSERT_TRUE(guard);
    auto summary = scanner::scan_allowed_folders(**guard);
    ASSERT_TRUE(summary) << summary.error();
  }

  int64_t album_id(const std::string& name) {
    // The name is pasted into the SQL as it stands, so it must not contain a single quote.
    return value<int64_t>("SELECT id FROM albums WHERE name = '" + name + "'");
  }

  static std::string jpeg(uint8_t red, int width = 16, int height = 16) {
    // Pictures that differ only in the red value get different bytes, which lets a test tell by
    // hash which one was stored. Calling it again with the same values gives the same picture to
    // compare against.
    return as_text(testing::solid_rgb_jpeg(width, height, red, 40, 40));
  }

  fs::path music_;
  std::shared_ptr<Guarded<db::Database>> database_;
  std::shared_ptr<testing::RecordingSink> sink_ = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<ScriptedSources> sources_ = std::make_shared<ScriptedSources>();
  JobServices services_;
};

// The rows exist but neither kind is asked for, so the totals stay 0 and no item is listed. The
// albums phase is announced even so, while the artists phase is not; other tests rely on that
// albums event to stop the worker.
TEST_F(ArtFixJob, WithBothListsOffItOnlyReportsItsPhases) {
  sql("INSERT INTO albums (name, album_artist) VALUES ('A', 'B'); INSERT INTO artists (name) VALUES ('B')");
  auto handle = start(options(false, false));
  wait_end(handle);
  EXPECT_EQ(payloads(), (std::vector<std::string>{progress(0, 0, 0, 0, 0, 0, 0, "", "preparing"),
                                                  progress(0, 0, 0, 0, 0, 0, 0, "", "albums"),
                                                  progress(0, 0, 0, 0, 0, 0, 0, "", "completed")}));
  const auto row = job_row(handle->job_id);
  EXPECT_EQ(row.status, "completed");
  // Phase changes go out as events without touching the row's progress. With no item finished, the
  // row keeps what it was created with.
  EXPECT_EQ(row.progress_json, progress(0, 0, 0, 0, 0, 0, 0, "", "starting"));
  EXPECT_EQ(row.options_json,
            R"({"fix_albums":false,"fix_artists":false,"only_replace_missing":true,"ask_when_uncertain":true,)"
            R"("replace_low_res":false,"limit_network":false})");
  EXPECT_TRUE(items(handle->job_id).empty());
}

// Nine items in one run, chosen so that the four outcomes (fixed, skipped, needs review, failed)
// and the three sources of album art each turn up. The artists' ids are deliberately not in name
// order: Down has id 3 but is worked first.
TEST_F(ArtFixJob, AMixedRunWorksEveryAlbumAndArtistInOrder) {
  make_album("A Cover", jpeg(10));
  make_album("B Embedded", "not an image", {jpeg(20)});
  make_album("C Online");
  make_album("D Nothing");
  make_album("E Fails");
  scan();
  // An album row without tracks has nothing to search locally and is skipped before any lookup; it
  // does not appear among the recorded calls.
  sql("INSERT INTO albums (name, album_artist) VALUES ('F Empty', 'Nobody')");
  // The scan's own pass already cached the local art; start from nothing.
  sql("UPDATE albums SET art_source = 'none', art_cache_path = NULL, art_hash = NULL; DELETE FROM artists;"
      "INSERT INTO artists (id, name) VALUES (1, 'Sure'), (2, 'Unsure'), (3, 'Down')");
  // A different shape and colour from the local pictures, so the stored hash can match this image
  // alone.
  const std::string online_image = jpeg(200, 20, 10);
  sources_->album("C Online", ArtSources::AlbumArt{text_bytes(online_image), "musicbrainz"});
  sources_->album("E Fails", Err("HTTP request failed: HTTP status 503"));
  const ArtFixCandidate sure{"mbid-sure", "Sure", std::nullopt, 95, std::nullopt};
  sources_->artist("Sure", ArtSources::ArtistImage{{sure}, sure, text_bytes("artist image bytes"), true});
  // Two candidates and no chosen one. With asking enabled this is what sends an artist to review,
  // and the list is stored with the item.
  const std::vector<ArtFixCandidate> unsure = {{"m1", "Unsure", std::string("band"), 89, std::nullopt},
                                               {"m2", "Unsure Two", std::nullopt, 60, std::nullopt}};
  sources_->artist("Unsure", ArtSources::ArtistImage{unsure, std::nullopt, std::nullopt, false});
  sources_->artist("Down", Err("HTTP request failed: HTTP status 503"));

  auto handle = start(options(true, true, false, true));
  wait_end(handle);
  for (const auto& payload : payloads()) std::printf("%s\n", payload.c_str());  // the run's events, for the log

  const std::string artist = "Corpus Album Artist - ";
  // Each item sends two events: one naming it with the old counts, one after it with the new. "D
  // Nothing" moves processed from 3 to 4 and failed from 0 to 1. The event that opens the artists
  // phase still names the last album, and the closing event clears the name. At the end 9
  // processed is 4 fixed, 1 skipped, 1 for review and 3 failed.
  const std::vector<std::string> expected = {
      progress(0, 0, 0, 0, 0, 0, 0, "", "preparing"),
      progress(6, 3, 0, 0, 0, 0, 0, "", "albums"),
      progress(6, 3, 0, 0, 0, 0, 0, artist + "A Cover", "albums"),
      progress(6, 3, 1, 1, 0, 0, 0, artist + "A Cover", "albums"),
      progress(6, 3, 1, 1, 0, 0, 0, artist + "B Embedded", "albums"),
      progress(6, 3, 2, 2, 0, 0, 0, artist + "B Embedded", "albums"),
      progress(6, 3, 2, 2, 0, 0, 0, artist + "C Online", "albums"),
      progress(6, 3, 3, 3, 0, 0, 0, artist + "C Online", "albums"),
      progress(6, 3, 3, 3, 0, 0, 0, artist + "D Nothing", "albums"),
      progress(6, 3, 4, 3, 0, 0, 1, artist + "D Nothing", "albums"),
      progress(6, 3, 4, 3, 0, 0, 1, artist + "E Fails", "albums"),
      progress(6, 3, 5, 3, 0, 0, 2, artist + "E Fails", "albums"),
      progress(6, 3, 5, 3, 0, 0, 2, "Nobody - F Empty", "albums"),
      progress(6, 3, 6, 3, 1, 0, 2, "Nobody - F Empty", "albums"),
      progress(6, 3, 6, 3, 1, 0, 2, "Nobody - F Empty", "artists"),
      progress(6, 3, 6, 3, 1, 0, 2, "Down", "artists"),
      progress(6, 3, 7, 3, 1, 0, 3, "Down", "artists"),
      progress(6, 3, 7, 3, 1, 0, 3, "Sure", "artists"),
      progress(6, 3, 8, 4, 1, 0, 3, "Sure", "artists"),
      progress(6, 3, 8, 4, 1, 0, 3, "Unsure", "artists"),
      progress(6, 3, 9, 4, 1, 1, 3, "Unsure", "artists"),
      progress(6, 3, 9, 4, 1, 1, 3, "", "completed"),
  };
  EXPECT_EQ(payloads(), expected);

  EXPECT_EQ(
      items(handle->job_id),
      (std::vector<std::string>{
          "album:A Cover=fixed|Art found and cached", "album:B Embedded=fixed|Art found and cached",
          "album:C Online=fixed|Art found and cached", "album:D Nothing=failed|No art found online",
          "album:E Fails=failed|Online lookup failed: HTTP request failed: HTTP status 503",
          "album:F Empty=skipped|No tracks", "artist:Down=failed|Lookup failed: HTTP request failed: HTTP status 503",
          "artist:Sure=fixed|Image found", "artist:Unsure=needs_review|null"}));
  // The candidates are kept in the order they were answered, with absent fields written as null.
  // The text is spelled out in full so that a change in the stored format shows up here.
  EXPECT_EQ(value("SELECT candidate_json FROM art_fix_job_items WHERE entity_name = 'Unsure'"),
            R"([{"mbid":"m1","name":"Unsure","disambiguation":"band","score":89,"image_url":null},)"
            R"({"mbid":"m2","name":"Unsure Two","disambiguation":null,"score":60,"image_url":null}])");
  const auto row = job_row(handle->job_id);
  EXPECT_EQ(row.status, "completed");
  // The last entry is the "completed" event, which is not written to the row. The one before it,
  // sent after the final artist, is what the row holds.
  EXPECT_EQ(row.progress_json, expected[expected.size() - 2]);

  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'A Cover'"), "folder");
  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'B Embedded'"), "embedded");
  // The hash is that of the picture as it was embedded, not of a file in the cache. The album also
  // has a cover.jpg, but its content is no image, so the embedded picture was used.
  EXPECT_EQ(value("SELECT art_hash FROM albums WHERE name = 'B Embedded'"),
            album_art::compute_hash(testing::as_bytes(jpeg(20))));
  const int64_t online = album_id("C Online");
  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'C Online'"), "online:musicbrainz");
  EXPECT_EQ(value("SELECT art_hash FROM albums WHERE name = 'C Online'"),
            album_art::compute_hash(testing::as_bytes(online_image)));
  for (const char* suffix : {"", "_64", "_300"}) EXPECT_TRUE(fs::exists(cached_file(online, suffix))) << suffix;
  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'D Nothing'"), "none");

  const fs::path sure_file = art_cache() / "artist_1.jpg";
  EXPECT_EQ(testing::read_file(sure_file), "artist image bytes");
  // In SQLite, joining with a NULL gives NULL, so a single unset column makes the whole comparison
  // fail. The identifier of the chosen candidate is stored along with the image, although the
  // artist had none before.
  EXPECT_EQ(value("SELECT image_source || '|' || image_cache_path || '|' || mbid FROM artists WHERE id = 1"),
            "online|" + sure_file.string() + "|mbid-sure");
  EXPECT_EQ(value("SELECT IFNULL(image_source, 'null') FROM artists WHERE id = 2"), "null");

  // The lookups had the album's name, album artist and track count, and the
  // artist's stored identifier (none here).
  EXPECT_EQ(sources_->calls(),
            (std::vector<std::string>{"album:C Online|Corpus Album Artist|1", "album:D Nothing|Corpus Album Artist|1",
                                      "album:E Fails|Corpus Album Artist|1", "artist:Down|-", "artist:Sure|-",
                                      "artist:Unsure|-"}));
}

// Three jobs run in turn over the same four artists. None of them stores an image, so each starts
// from the same rows and the differences come from the options alone.
TEST_F(ArtFixJob, ArtistOutcomesFollowTheOptions) {
  const fs::path kept = art_cache() / "kept.jpg";
  write_file(kept, jpeg(1));
  // Has owns a file that exists, while Gone has a path to a file that does not, so Gone counts as
  // missing in the first case and Has is left out. Known is the one with a stored identifier.
  sql("INSERT INTO artists (id, name, mbid, image_source, image_cache_path) VALUES "
      "(1, 'Has', NULL, 'manual', '" +
      kept.string() +
      "'), (2, 'Known', 'mb-2', NULL, NULL), "
      "(3, 'Unwritable', NULL, NULL, NULL), (4, 'Gone', NULL, 'online', '/nowhere/x.jpg')");
  // A chosen match without an image and with an empty candidate list. There is nothing to offer
  // for review, so it fails even when asking is enabled.
  const ArtFixCandidate known{"mb-2", "Known", std::nullopt, 100, std::nullopt};
  sources_->artist("Known", ArtSources::ArtistImage{{}, known, std::nullopt, false});
  const ArtFixCandidate candidate{"mb-3", "Unwritable", std::nullopt, 95, std::nullopt};
  sources_->artist("Unwritable", ArtSources::ArtistImage{{candidate}, candidate, text_bytes("unwritable"), true});

  // The expected items are in name order, not id order. Between the second and third case just the
  // asking changes, which turns Unwritable from needs_review into failed.
  struct Case {
    ArtFixJobOptions options;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      // Network limited: nothing is looked up (the artist with an image is not listed).
      {options(false, true, true, true, true),
       {"artist:Gone=skipped|Network limited", "artist:Known=skipped|Network limited",
        "artist:Unwritable=skipped|Network limited"}},
      // Every artist again; a written image failing counts as uncertain.
      {options(false, true, false, true, false),
       {"artist:Gone=failed|No confident match found", "artist:Has=failed|No confident match found",
        "artist:Known=failed|No confident match found", "artist:Unwritable=needs_review|null"}},
      {options(false, true, false, false, false),
       {"artist:Gone=failed|No confident match found", "artist:Has=failed|No confident match found",
        "artist:Known=failed|No confident match found", "artist:Unwritable=failed|No confident match found"}},
  };
  for (const auto& c : cases) {
    auto handle = start(c.options);
    wait_end(handle);
    EXPECT_EQ(items(handle->job_id), c.items);
  }
  // These are the calls of the three jobs together; the first, being network limited, added none.
  const auto calls = sources_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "artist:Known|mb-2"), calls.end());
  EXPECT_FALSE(fs::exists(art_cache() / "artist_3.jpg"));
}

TEST_F(ArtFixJob, AnImageThatIsBackOnDiskWhenItsTurnComesIsKept) {
  // Listed as missing: its file is not there yet.
  const fs::path image = art_cache() / "artist_1.jpg";
  sql("INSERT INTO artists (id, name, image_source, image_cache_path) VALUES (1, 'Late', 'manual', '" + image.string() +
      "')");
  // The hold must be set before the job starts, or the event could pass unnoticed. At this event
  // the list has been made but no item has been worked, so the file written next appears exactly
  // between the two checks.
  sink_->hold_at("\"phase\":\"albums\"");
  auto handle = start(options(false, true, true, true, true));
  ASSERT_TRUE(sink_->wait_for("\"phase\":\"albums\""));
  write_file(image, jpeg(5));
  sink_->release();
  wait_end(handle);
  // Reported before the network limit.
  EXPECT_EQ(items(handle->job_id), (std::vector<std::string>{"artist:Late=skipped|Already has image"}));
}

// Three network-limited jobs over one album with a cover file and one without. The bare album
// fails alike in the three, while the other is first left out, then listed because its files are
// gone, then listed because the option asks for everything.
TEST_F(ArtFixJob, AlbumOptions) {
  make_album("Folder", jpeg(30));
  make_album("Bare");
  scan();
  const int64_t folder_album = album_id("Folder");
  // Manual art on the album with a cover file; the scan's cache files are there.
  sql("UPDATE albums SET art_source = 'manual' WHERE name = 'Folder'");

  // Only missing: the album with art on disk is skipped, the bare one fails
  // without the network.
  auto handle = start(options(true, false, true, true, true));
  wait_end(handle);
  EXPECT_EQ(items(handle->job_id), (std::vector<std::string>{"album:Bare=failed|No local art found, network limited"}));

  // Its files deleted: listed as missing again and worked.
  for (const char* suffix : {"", "_64", "_300"}) fs::remove(cached_file(folder_album, suffix));
  handle = start(options(true, false, true, true, true));
  wait_end(handle);
  EXPECT_EQ(items(handle->job_id), (std::vector<std::string>{"album:Bare=failed|No local art found, network limited",
                                                             "album:Folder=fixed|Art found and cached"}));
  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'Folder'"), "folder");

  // Not only missing: manual art gives way to the folder picture.
  sql("UPDATE albums SET art_source = 'manual' WHERE name = 'Folder'");
  handle = start(options(true, false, false, true, true));
  wait_end(handle);
  EXPECT_EQ(items(handle->job_id), (std::vector<std::string>{"album:Bare=failed|No local art found, network limited",
                                                             "album:Folder=fixed|Art found and cached"}));
  EXPECT_EQ(value("SELECT art_source FROM albums WHERE name = 'Folder'"), "folder");
  // Holds for the three jobs together: with the network limited, neither a failed nor a successful
  // album led to a lookup.
  EXPECT_TRUE(sources_->calls().empty());
}

// ---- steering ----

class SteeredJob : public ArtFixJob {
 protected:
  // Three albums without tracks and three artists make six items. The tests limit the network, so
  // albums end as "No tracks" and artists as "Network limited" without waiting on files or
  // services, and the events alone show where the worker is.
  void SetUp() override {
    ArtFixJob::SetUp();
    for (int i = 1; i <= 3; ++i) {
      sql("INSERT INTO albums (name, album_artist) VALUES ('Album " + std::to_string(i) + "', 'X')");
      sql("INSERT INTO artists (name) VALUES ('Artist " + std::to_string(i) + "')");
    }
  }

  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& payload : payloads()) {
      out.push_back(json::Json::parse(payload)["phase"].get<std::string>());
    }
    return out;
  }
};

// The worker is stopped inside the event that names album 1, so the pause surely arrives while
// that item is under way. The item still has to finish and be counted; the second must not begin.
TEST_F(SteeredJob, APauseLetsTheItemFinishAndHoldsTheNextOne) {
  sink_->hold_at("\"current_item\":\"X - Album 1\"");
  auto handle = start(options(true, true, false, true, true));
  ASSERT_TRUE(sink_->wait_for("X - Album 1"));
  ASSERT_TRUE(handle->pause());
  steer_status(handle->job_id, "paused");
  sink_->release();
  ASSERT_TRUE(sink_->wait_for("\"processed\":1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three pause polls
  EXPECT_EQ(sink_->lines().size(), 4u);  // preparing, albums, album 1 before and after
  EXPECT_EQ(items(handle->job_id)[1], "album:Album 2=pending|null");
  EXPECT_EQ(job_row(handle->job_id).status, "paused");

  ASSERT_TRUE(handle->resume());
  steer_status(handle->job_id, "running");
  wait_end(handle);
  EXPECT_EQ(job_row(handle->job_id).status, "completed");
  EXPECT_EQ(phases().back(), "completed");
  // Two opening phases, two events for each of 3 albums, the artists phase, two events for each of
  // 3 artists and the end: 16. Pausing and resuming send no event of their own.
  EXPECT_EQ(payloads().size(), 2u + 6 + 1 + 6 + 1);
}

TEST_F(SteeredJob, ACancelWhilePausedEndsTheJobAtTheNextPoll) {
  // Holding at the event after album 1 sets the pause before the worker can look at album 2.
  sink_->hold_at("\"processed\":1");
  auto handle = start(options(true, true, false, true, true));
  ASSERT_TRUE(sink_->wait_for("\"processed\":1"));
  ASSERT_TRUE(handle->pause());
  sink_->release();
  // Longer than one pause poll (600 ms are three of them), so the worker is most likely waiting in
  // its pause when the cancel comes. The bound of 1000 ms below leaves room for several polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(handle->cancel());
  ASSERT_TRUE(sink_->wait_for("\"phase\":\"cancelled\""));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1000));
  wait_end(handle);
  EXPECT_EQ(job_row(handle->job_id).status, "cancelled");
  EXPECT_EQ(items(handle->job_id)[1], "album:Album 2=pending|null");
  // A job that has ended takes no more steering: the handle refuses both requests.
  EXPECT_FALSE(handle->pause());
  EXPECT_FALSE(handle->cancel());
}

TEST_F(SteeredJob, ACancelBeforeTheFirstAlbumSkipsEverything) {
  sink_->hold_at("\"phase\":\"albums\"");
  auto handle = start(options(true, true, false, true, true));
  ASSERT_TRUE(sink_->wait_for("\"phase\":\"albums\""));
  ASSERT_TRUE(handle->cancel());
  sink_->release();
  wait_end(handle);
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing", "albums", "cancelled"}));
  for (const auto& item : items(handle->job_id)) EXPECT_NE(item.find("=pending|null"), std::string::npos) << item;
  EXPECT_EQ(items(handle->job_id).size(), 6u);
  const auto row = job_row(handle->job_id);
  EXPECT_EQ(row.status, "cancelled");
  // No item finished, so the progress in the row is still the one from the start, although the
  // status has moved to cancelled.
  EXPECT_EQ(row.progress_json, progress(0, 0, 0, 0, 0, 0, 0, "", "starting"));
}

// The cancel falls between the last album and the artists. The album under way still gets its
// outcome, yet the artists phase must not be announced, and the job must not pass for completed.
TEST_F(SteeredJob, ACancelDuringTheLastAlbumEndsCancelled) {
  sink_->hold_at("\"current_item\":\"X - Album 3\"");
  auto handle = start(options(true, true, false, true, true));
  ASSERT_TRUE(sink_->wait_for("X - Album 3"));
  ASSERT_TRUE(handle->cancel());
  sink_->release();
  wait_end(handle);
  const auto seen = phases();
  EXPECT_EQ(seen.back(), "cancelled");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "artists"), 0);
  const auto listed = items(handle->job_id);
  EXPECT_EQ(listed[2], "album:Album 3=skipped|No tracks");
  for (size_t i = 3; i < 6; ++i) EXPECT_NE(listed[i].find("=pending|null"), std::string::npos) << listed[i];
  EXPECT_EQ(job_row(handle->job_id).status, "cancelled");
}

// Many short jobs are started without waiting while three threads pause, resume and cancel them at
// random, including ones already over. Whatever the interleaving, each job must end once, with its
// row and its final event in agreement.
TEST_F(ArtFixJob, SteeringRacesEndEveryJobCompletedOrCancelled) {
  sql("INSERT INTO albums (name, album_artist) VALUES ('Only', 'X')");
  constexpr int kJobs = 300;
  std::vector<std::shared_ptr<job_control::JobHandle>> handles;
  std::atomic<bool> done{false};
  std::mutex handles_mutex;
  std::vector<std::thread> steerers;
  for (int t = 0; t < 3; ++t) {
    steerers.emplace_back([&, t] {
      // Seeding with the thread number gives the threads different, repeatable draws; the timing
      // between them still varies from run to run.
      std::mt19937 random(static_cast<unsigned>(t));
      while (!done.load()) {
        std::shared_ptr<job_control::JobHandle> handle;
        {
          std::lock_guard<std::mutex> hold(handles_mutex);
          if (handles.empty()) continue;
          handle = handles[random() % handles.size()];
        }
        const int action = static_cast<int>(random() % 3);
        // The row is written only when the handle accepted the request, the same order the
        // commands use. The list's lock is already released here, so steering does not hold up the
        // starting of further jobs.
        if (action == 0 && handle->pause()) steer_status(handle->job_id, "paused");
        if (action == 1 && handle->resume()) steer_status(handle->job_id, "running");
        if (action == 2) handle->cancel();
      }
    });
  }
  for (int i = 0; i < kJobs; ++i) {
    auto handle = start(options(true, false, false, true, true));
    ASSERT_NE(handle, nullptr);
    std::lock_guard<std::mutex> hold(handles_mutex);
    handles.push_back(handle);
  }
  done = true;
  // The steerers must be joined before the final resume. Otherwise one of them could pause a job
  // again afterwards, and that job would wait with nobody left to wake it.
  for (auto& steerer : steerers) steerer.join();
  for (const auto& handle : handles) handle->resume();
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(120)));

  // Each job's last event, by job: events carry no job id, so the row's
  // final status is checked against the set of final phases instead, and
  // every job sent exactly one final event.
  std::map<std::string, int> finals;
  for (const auto& payload : payloads()) {
    const std::string phase = json::Json::parse(payload)["phase"].get<std::string>();
    if (phase == "completed" || phase == "cancelled") ++finals[phase];
  }
  std::map<std::string, int> statuses;
  for (const auto& handle : handles) {
    EXPECT_TRUE(handle->ended());
    ++statuses[job_row(handle->job_id).status];
  }
  // Compares totals per outcome: a job that sent two final events, or whose row says something
  // other than its event, makes the maps differ. This has to come before the next check, because
  // operator[] adds a zero entry for an outcome that did not occur.
  EXPECT_EQ(statuses, finals);
  EXPECT_EQ(statuses["completed"] + statuses["cancelled"], kJobs);
}

// ---- failures ----

TEST_F(ArtFixJob, AFailedListingFailsTheJob) {
  // With the table renamed the albums cannot be listed, while the job's own row can still be
  // written and turn to failed. The closing event carries no error text here.
  sql("ALTER TABLE albums RENAME TO albums_gone");
  auto handle = start(options(true, true));
  wait_end(handle);
  EXPECT_EQ(payloads(), (std::vector<std::string>{progress(0, 0, 0, 0, 0, 0, 0, "", "preparing"),
                                                  progress(0, 0, 0, 0, 0, 0, 0, "", "failed")}));
  EXPECT_EQ(job_row(handle->job_id).status, "failed");
  EXPECT_TRUE(items(handle->job_id).empty());
}

TEST_F(ArtFixJob, AWorkerThatCannotStartLeavesTheRowFailed) {
  worker::set_spawn_failure_for_testing("Resource temporarily unavailable");
  auto handle = start_art_fix_job(services_, options(true, true));
  // Cleared right after the call, before any assertion can leave the test, so that later tests can
  // start workers again.
  worker::set_spawn_failure_for_testing("");
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "failed to spawn thread: Resource temporarily unavailable");
  // The job's row is created before its worker is started. When the start fails, the row has to be
  // closed as failed, or it would look like a job still running. No event is sent, since the
  // caller gets the error directly.
  EXPECT_EQ(value("SELECT status FROM art_fix_jobs ORDER BY id DESC LIMIT 1"), "failed");
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(ArtFixJob, ABrokenLockAtTheStartIsAnsweredAndCreatesNothing) {
  database_->mark_poisoned();
  auto handle = start_art_fix_job(services_, options(true, true));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "poisoned lock: another task failed inside");
}

TEST_F(ArtFixJob, TheDatabaseIsFreeWhileALookupWaits) {
  sql("INSERT INTO artists (name) VALUES ('Slow')");
  // The first lookup holds on until the test has had the database's lock.
  // Were the lock held across the lookup, the test would get it only after
  // the lookup gave up waiting, and the lookup would say so: no clock is
  // read, so a loaded machine cannot fail it.
  testing::Gate locked;
  std::atomic<bool> in_lookup{false};
  std::atomic<bool> lock_came_during_lookup{false};
  sources_->during_lookup([&] {
    // Just the first lookup waits; exchange sets the flag and tells in one step whether it was set
    // before.
    if (in_lookup.exchange(true)) return;
    lock_came_during_lookup = locked.wait_for(std::chrono::seconds(60));
  });
  auto handle = start(options(false, true, false, true, false));
  while (!in_lookup.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The guard is a temporary and is gone by the end of this statement, so the lock is free again
  // before the gate opens and the worker goes on.
  const bool got_lock = static_cast<bool>(database_->lock());
  locked.open();
  wait_end(handle);
  EXPECT_TRUE(got_lock);
  EXPECT_TRUE(lock_came_during_lookup);
}

// The processed count of the last event seen.
uint32_t last_processed(testing::RecordingSink& sink) {
  // Answers 0 before the first event.
  const auto lines = sink.lines();
  if (lines.empty()) return 0;
  return json::Json::parse(lines.back())["payload"]["processed"].get<uint32_t>();
}

// Notes how far the job had come, by its events, when a status read took its
// place in line for the database.
class QueuedAt final : public lock_wait::Observer {
 public:
  explicit QueuedAt(testing::RecordingSink& sink) : sink_(sink) {}
  // Called as a wait begins and not when the lock is free, so processed stays empty for a read
  // that got in at once. Being noexcept, it must not let an exception out; that would end the
  // process.
  void on_lock_wait(bool waiting) noexcept override {
    if (waiting) processed = last_processed(sink_);
  }
  std::optional<uint32_t> processed;

 private:
  testing::RecordingSink& sink_;
};

TEST_F(ArtFixJob, AStatusReadWaitsForTheCurrentStepNotForTheRestOfTheJob) {
  // Albums without tracks: every item is two database steps with almost no
  // time between them, and a trigger makes each progress write slow, so the
  // worker holds the lock nearly all the time.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO albums (name, album_artist) SELECT 'Album ' || i, 'X' FROM n");
  sql("CREATE TRIGGER slow_progress AFTER UPDATE OF progress_json ON art_fix_jobs BEGIN "
      "SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "SELECT i FROM n); END");
  sink_->hold_at("\"processed\":1");
  auto handle = start(options(true, false, false, true, true));
  ASSERT_TRUE(sink_->wait_for("\"processed\":1"));
  sink_->release();

  // The observer is declared after the object it points to and is therefore destroyed first.
  QueuedAt queued(*sink_);
  lock_wait::ScopedObserver observed(&queued);
  int waited = 0;
  while (waited < 5) {
    // Reset for each round, so that a count from an earlier wait is not taken for this one.
    queued.processed.reset();
    auto guard = database_->lock();
    ASSERT_TRUE(guard);
    auto row = (*guard)->get_art_fix_job(handle->job_id);
    ASSERT_TRUE(row && *row);
    // Leaving early keeps waited below 5, and the check after the loop then reports that the job
    // was over too soon.
    if ((*row)->status != "running") break;
    if (!queued.processed) continue;  // the lock happened to be free
    ++waited;
    // The events lag the rows by at most the item being recorded; the read
    // comes before the worker's next step.
    const auto read = json::Json::parse((*row)->progress_json)["processed"].get<uint32_t>();
    // If the read queued when the last event said 40, it may find 41 or 42 in the row. Finding 43
    // would mean that the worker took the lock again ahead of the waiting reader.
    EXPECT_LE(read, *queued.processed + 2) << "the status read waited behind further items";
  }
  EXPECT_EQ(waited, 5) << "the job ended before the reads had to wait";
  // Five reads are enough; the cancel saves working through the rest of the 2000 albums.
  handle->cancel();
  wait_end(handle);
}

TEST_F(ArtFixJob, ALockBrokenDuringALookupStopsEveryLaterOutcome) {
  sql("INSERT INTO artists (name) VALUES ('First'), ('Second')");
  // The lock breaks inside the first lookup, so the outcome of that lookup can no longer be
  // stored. The rows cannot be read afterwards either, which is why the checks below use events,
  // calls and the handle.
  sources_->during_lookup([&] { database_->mark_poisoned(); });
  auto handle = start(options(false, true, false, true, false));
  wait_end(handle);
  // Nothing counted after the break; the last event still comes.
  EXPECT_EQ(payloads().back(), progress(0, 2, 0, 0, 0, 0, 0, "", "completed"));
  // The second artist is not looked up: work on it stops at the broken lock.
  EXPECT_EQ(sources_->calls().size(), 1u);
  EXPECT_FALSE(handle->pause());
}

TEST_F(ArtFixJob, TwoJobsOnTheSameAlbumsBothEndWithWholeFiles) {
  // Larger pictures make each write take longer, which gives the two jobs more chance to meet on
  // the same cache files. The red values run from 0 to 150 and so fit the byte.
  for (int i = 0; i < 6; ++i) make_album("Same " + std::to_string(i), jpeg(static_cast<uint8_t>(i * 30), 600, 400));
  scan();
  auto first = start(options(true, false, false, true, true));
  auto second = start(options(true, false, false, true, true));
  wait_end(first);
  wait_end(second);
  EXPECT_EQ(job_row(first->job_id).status, "completed");
  EXPECT_EQ(job_row(second->job_id).status, "completed");
  for (const auto& entry : fs::directory_iterator(art_cache())) {
    const std::string name = entry.path().filename().string();
    // Temporary files have names that begin with a dot; none may remain once both jobs are over.
    // Decoding each remaining file then shows that no half-written one took its place.
    EXPECT_NE(name.front(), '.') << "temporary left: " << name;
    const std::string bytes = testing::read_file(entry.path());
    EXPECT_TRUE(image::decode(testing::as_bytes(bytes))) << name;
  }
}

// ---- art that cannot be stored ----

TEST_F(ArtFixJob, ArtThatCannotBeStoredCountsFailedAndTheRowClaimsNothing) {
  make_album("A Cover", jpeg(10));
  make_album("B Embedded", "not an image", {jpeg(20)});
  make_album("C Online");
  scan();
  // This reset has to run before the triggers below are created, because they would refuse it too.
  sql("UPDATE albums SET art_source = 'none', art_cache_path = NULL, art_hash = NULL; DELETE FROM artists;"
      "INSERT INTO artists (id, name) VALUES (1, 'Sure'), (2, 'Cache Read Only')");
  sources_->album("C Online", ArtSources::AlbumArt{text_bytes(jpeg(200)), "musicbrainz"});
  const ArtFixCandidate sure{"mbid-sure", "Sure", std::nullopt, 95, std::nullopt};
  sources_->artist("Sure", ArtSources::ArtistImage{{sure}, sure, text_bytes("artist image bytes"), true});
  const ArtFixCandidate other{"mbid-ro", "Cache Read Only", std::nullopt, 95, std::nullopt};
  sources_->artist("Cache Read Only", ArtSources::ArtistImage{{other}, other, text_bytes("read-only cache"), true});
  // The database refuses every art write, as a full disk would.
  sql("CREATE TRIGGER refuse_album_art BEFORE UPDATE OF art_source ON albums BEGIN "
      "SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER refuse_artist_image BEFORE UPDATE OF image_source ON artists BEGIN "
      "SELECT RAISE(ABORT, 'database or disk is full'); END;");

  auto handle = start(options(true, true, false, true));
  wait_end(handle);
  const std::string refused = "failed|Failed to save art: database or disk is full";
  // Found art that the database refuses counts as failed with the database's own message, for
  // local and online art alike. The artist whose file could not be created fails with the writer's
  // message, and is not sent to review although asking is enabled.
  EXPECT_EQ(
      items(handle->job_id),
      (std::vector<std::string>{"album:A Cover=" + refused, "album:B Embedded=" + refused, "album:C Online=" + refused,
                                "artist:Cache Read Only=failed|Failed to create file: Read-only file system",
                                "artist:Sure=" + refused}));
  EXPECT_EQ(payloads().back(), progress(3, 2, 5, 0, 0, 0, 5, "", "completed"));
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM albums WHERE art_source <> 'none' OR art_cache_path IS NOT NULL"), 0);
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM artists WHERE image_source IS NOT NULL"), 0);
}

// ---- services that cannot be reached ----

// The real network side, counting the lookups the job asks for.
class CountedOnlineSources final : public ArtSources {
 public:
  http_client::Fetched<AlbumArt> lookup_album_art(const std::string& album_name, const std::string& album_artist,
                                                  std::uint64_t track_count) override {
    // Counted before forwarding, so a lookup that fails is counted as well. Writing an image is
    // not a lookup and is left out.
    ++lookups;
    return online_art_sources::instance()->lookup_album_art(album_name, album_artist, track_count);
  }
  http_client::Fetched<ArtistImage> lookup_artist_image(const std::string& artist_name,
                                                        const std::optional<std::string>& known_mbid) override {
    ++lookups;
    return online_art_sources::instance()->lookup_artist_image(artist_name, known_mbid);
  }
  Status write_artist_image(std::span<const std::uint8_t> image, const fs::path& destination) override {
    return online_art_sources::instance()->write_artist_image(image, destination);
  }
  // Raised on the worker and read or reset by the test, hence atomic.
  std::atomic<int> lookups{0};
};

class OfflineJob : public ArtFixJob {
 protected:
  // The sources are swapped after the base SetUp, which fills services_, and before any job is
  // started from it.
  void SetUp() override {
    ArtFixJob::SetUp();
    services_.sources = counted_;
    // Thirty albums whose tracks have no art anywhere, and an artist.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
        "INSERT INTO albums (name, album_artist) SELECT 'Album ' || i, 'X' FROM n");
    // The albums need tracks, or they would be skipped as "No tracks" before any lookup. The paths
    // point into a folder that is not created, so no local art can be found and each album has to
    // go online.
    sql("INSERT INTO tracks (path, title, album, album_artist) SELECT '" + (music_ / "gone").string() +
        "/' || name || '.mp3', 'T', name, 'X' FROM albums");
    sql("INSERT INTO artists (name) VALUES ('X')");
  }
  // The current settings are shared by the whole process. Without this reset, later tests would
  // still be pointed at a fake server that is gone.
  void TearDown() override {
    service_settings::set_current(service_settings::ServiceSettings::deny_all());
    ArtFixJob::TearDown();
  }

  std::shared_ptr<CountedOnlineSources> counted_ = std::make_shared<CountedOnlineSources>();
};

TEST_F(OfflineJob, ServicesThatCannotBeReachedEndTheJobAtOnceWithTheReason) {
  testing::FakeServices fake;
  fake.add_route({.host = "musicbrainz.test", .path_prefix = "/", .no_answer = true});
  // Takes a port that was just in use and gives it up when the second fake is destroyed, so that a
  // connection to it is refused.
  std::uint16_t closed_port = 0;
  {
    testing::FakeServices gone;
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string connect_to;
    const char* curl_text;  // part of libcurl's description
    std::size_t requests;   // that the fake saw
  };
  // The connect_to texts follow libcurl's form host:port:host:port; the two empty leading parts
  // match any destination. The second case uses a label of 70 characters, beyond the 63 that DNS
  // allows, so the name cannot resolve. "imed out" matches with either a capital or a small t.
  const Case cases[] = {
      {"connection refused", "::127.0.0.1:" + std::to_string(closed_port), "connect", 0},
      {"host not found", "::" + std::string(70, 'x') + ".invalid:80", "resolve", 0},
      {"no answer in time", "::127.0.0.1:" + std::to_string(fake.port()), "imed out", 2},
  };
  for (const auto& c : cases) {
    fake.clear_requests();
    counted_->lookups = 0;
    auto settings = fake.settings();
    settings.connect_to = c.connect_to;
    // Keeps the case without an answer short: two tries of half a second each.
    settings.timeout = std::chrono::milliseconds(500);
    service_settings::set_current(settings);

    auto handle = start(options(true, true, true, true, false));
    wait_end(handle);
    // One album asked, tried twice, and the job ended there.
    EXPECT_EQ(counted_->lookups.load(), 1) << c.name;
    EXPECT_EQ(fake.requests().size(), c.requests) << c.name;
    const auto last = json::Json::parse(payloads().back());
    EXPECT_EQ(last["phase"], "failed") << c.name;
    const std::string reason = last["error"].is_string() ? last["error"].get<std::string>() : "";
    EXPECT_THAT(reason, ::testing::StartsWith("Could not reach the online services: ")) << c.name;
    EXPECT_THAT(reason, ::testing::HasSubstr(c.curl_text)) << c.name;
    EXPECT_EQ(last["processed"], 0) << c.name;
    const auto row = job_row(handle->job_id);
    EXPECT_EQ(row.status, "failed") << c.name;
    // Here the closing failure does reach the row's progress, so a client that polls the status
    // sees the same reason as one that listens to events.
    EXPECT_EQ(json::Json::parse(row.progress_json)["error"], reason) << c.name << ": the status poll shows it too";
    // Nothing written: every item still pending, no album given an outcome.
    EXPECT_EQ(value<int64_t>("SELECT count(*) FROM art_fix_job_items WHERE job_id = " + std::to_string(handle->job_id) +
                             " AND status = 'pending'"),
              31)
        << c.name;
    EXPECT_EQ(value<int64_t>("SELECT count(*) FROM albums WHERE art_source <> 'none'"), 0) << c.name;
  }
}

// A status of 503 is still an answer, so the services count as reached. Each of the 30 albums then
// fails on its own and the job runs to completed, in contrast to the test above, where the first
// unreachable lookup ended everything.
TEST_F(OfflineJob, AnAnswerFromTheServicesKeepsFailuresPerAlbum) {
  testing::FakeServices fake;
  fake.add_route({.host = "musicbrainz.test", .path_prefix = "/", .status = 503, .body = "busy"});
  auto settings = fake.settings();
  // Without the pause between metadata requests, the 30 lookups do not slow the test down.
  settings.metadata_spacing = std::chrono::milliseconds(0);
  service_settings::set_current(settings);
  auto handle = start(options(true, false, true, true, false));
  wait_end(handle);
  EXPECT_EQ(counted_->lookups.load(), 30);
  EXPECT_EQ(job_row(handle->job_id).status, "completed");
  EXPECT_EQ(value<int64_t>("SELECT count(*) FROM art_fix_job_items WHERE reason = "
                           "'Online lookup failed: HTTP request failed: HTTP status 503'"),
            30);
}

}  // namespace
}  // namespace velquin::art_fix_job
