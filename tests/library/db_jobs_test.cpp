// Device and job rows on a real database file in a temp folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/database_test.h"

namespace velquin::db {
namespace {

using models::SyncPlanAction;

// Helpers shared by the tests below. On a database error they record a test failure and return a
// placeholder instead of stopping, so the caller runs on with that value.
class JobRows : public testing::DatabaseTest {
 protected:
  // The table name is joined into the SQL because SQLite cannot bind identifiers, so pass plain
  // table names. A failed query gives -1, which no real count can equal.
  int64_t count(const std::string& table) {
    auto value = sqlite::query_value<int64_t>(db().connection(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(value) << value.error();
    return value.value_or(-1);
  }

  // Reads into an optional so that SQL NULL is told apart from an empty string: NULL gives
  // "<null>", '' gives "". A failed query also gives "<null>", but the test has failed by then.
  std::string text_of(const std::string& query) {
    auto value = sqlite::query_value<std::optional<std::string>>(db().connection(), query);
    EXPECT_TRUE(value) << value.error();
    return value && *value ? **value : "<null>";
  }

  // Saving is keyed on the root, so a second call with the same root in one test returns the same
  // device, not a new one.
  int64_t add_device(const std::string& root = "/media/player") {
    auto saved = db().save_device_profile("Player", root, R"(["mp3"])", "{artist}/{album}", std::nullopt);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->id : 0;
  }

  // The row id is read straight after the insert, because last_insert_rowid reports the
  // connection's latest insert and a later one would replace it.
  int64_t add_track(const std::string& path) {
    auto status = sqlite::execute(db().connection(), "INSERT INTO tracks (path, title) VALUES (?1, 'T')", path);
    EXPECT_TRUE(status) << status.error();
    return db().connection().last_insert_rowid();
  }
};

TEST_F(JobRows, SavingAProfileAgainUpdatesTheRowOnItsRoot) {
  auto first = db().save_device_profile("Old", "/media/p", R"(["mp3"])", "{artist}/{album}", "preset-a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->supported_formats, (std::vector<std::string>{"mp3"}));
  EXPECT_EQ(first->preset_id, "preset-a");
  // An old date makes a rewritten created_at visible. Two saves within the same second would
  // otherwise carry equal stamps whether or not the second one kept the first.
  exec("UPDATE devices SET created_at = '2020-01-01 00:00:00'");

  auto second = db().save_device_profile("New", "/media/p", R"(["flac","mp3"])", "{album}", std::nullopt);
  ASSERT_TRUE(second) << second.error();
  // The id and created_at come from the first save and the rest from the second. Passing no preset
  // clears the stored "preset-a" instead of keeping it.
  EXPECT_EQ(*second,
            (models::DeviceProfile{
                first->id, "New", "/media/p", {"flac", "mp3"}, "{album}", std::nullopt, "2020-01-01 00:00:00"}));
  EXPECT_EQ(text_of("SELECT preset_id FROM devices"), "<null>");
  EXPECT_EQ(count("devices"), 1);

  // Same name, another root: a second device. Roots compare as exact texts.
  auto other = db().save_device_profile("New", "/media/P", "[]", "{artist}/{album}", std::nullopt);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(count("devices"), 2);
}

TEST_F(JobRows, ProfilesListByNameByteOrderWithFormatsDecoded) {
  // Saved in an order that differs from the expected one, so listing by id would fail. By first
  // byte the names sort as B (0x42), a (0x61), b (0x62), then the two-byte UTF-8 letter (0xC3).
  // Ignoring case would put a before B.
  for (auto [name, root] : {std::pair{"b", "/1"}, {"\xC3\x89", "/2"}, {"B", "/3"}, {"a", "/4"}}) {
    ASSERT_TRUE(db().save_device_profile(name, root, "[]", "t", std::nullopt));
  }
  // This text is not JSON. The list must still load, with an empty format list for that one
  // profile.
  exec("UPDATE devices SET supported_formats_json = 'mp3,flac' WHERE name = 'a'");
  // Decoding neither folds case nor drops repeats, so both spellings come back.
  exec("UPDATE devices SET supported_formats_json = '[\"MP3\", \"mp3\"]' WHERE name = 'b'");
  auto profiles = db().list_device_profiles();
  ASSERT_TRUE(profiles) << profiles.error();
  std::vector<std::string> names;
  for (const auto& profile : *profiles) names.push_back(profile.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "\xC3\x89"}));
  EXPECT_TRUE((*profiles)[1].supported_formats.empty());
  EXPECT_EQ((*profiles)[2].supported_formats, (std::vector<std::string>{"MP3", "mp3"}));

  // The back end's Device keeps the stored text as it is.
  auto device = db().get_device_by_id((*profiles)[1].id);
  // Two checks in one: the outer result says the read worked, the inner optional that a row was
  // found.
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->supported_formats_json, "mp3,flac");
}

// Which read failures mean "none" and which are errors differs per method.
TEST_F(JobRows, MissingAndUnreadableRowsGiveNoneOrError) {
  int64_t device = add_device();
  auto sync_job = db().create_sync_job(device);
  auto transfer_job = db().create_transfer_job(device);
  auto art_job = db().create_art_fix_job("{}", "{}");
  ASSERT_TRUE(sync_job && transfer_job && art_job);
  // Inserted by hand because create_sync_job adds no items, and the "sync item row" case needs one
  // to spoil.
  exec("INSERT INTO sync_job_items (job_id, action, src, dst) VALUES (" + std::to_string(sync_job->id) +
       ", 'COPY', 's', 'd')");

  enum class Outcome { value, none, error };
  // Folds a result holding an optional into one value, so that readers with different payload
  // types fit the same table.
  auto outcome = [](const auto& result) {
    if (!result) return Outcome::error;
    return *result ? Outcome::value : Outcome::none;
  };
  struct Case {
    const char* name;
    const char* plant;  // SQL that spoils the row; a blob stays a blob in a TEXT column
    std::function<Outcome()> read;
    Outcome missing;
    Outcome spoiled;
  };
  // The two sync cases make the same call. A spoiled job row reads as no job, while a spoiled item
  // under a good job is an error.
  const Case cases[] = {
      {"device", "UPDATE devices SET name = X'00FF'", [&] { return outcome(db().get_device_by_id(device)); },
       Outcome::none, Outcome::none},
      {"sync job row", "UPDATE sync_jobs SET status = X'00FF'",
       [&] { return outcome(db().get_sync_job(sync_job->id)); }, Outcome::none, Outcome::none},
      {"sync item row", "UPDATE sync_job_items SET src = X'00FF'",
       [&] { return outcome(db().get_sync_job(sync_job->id)); }, Outcome::none, Outcome::error},
      {"transfer job", "UPDATE transfer_jobs SET status = X'00FF'",
       [&] { return outcome(db().get_transfer_job(transfer_job->id)); }, Outcome::none, Outcome::error},
      {"art-fix job", "UPDATE art_fix_jobs SET options_json = X'00FF'",
       [&] { return outcome(db().get_art_fix_job(art_job->id)); }, Outcome::none, Outcome::error},
  };
  // Each reader must find its row first, so that a later none or error can be put down to the
  // spoiled column.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(), Outcome::value);
  }
  EXPECT_EQ(outcome(db().get_device_by_id(999)), Outcome::none);
  EXPECT_EQ(outcome(db().get_sync_job(999)), Outcome::none);
  EXPECT_EQ(outcome(db().get_transfer_job(999)), Outcome::none);
  EXPECT_EQ(outcome(db().get_art_fix_job(999)), Outcome::none);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits the damage to one case. ROLLBACK TO undoes the change but keeps the savepoint open,
    // so RELEASE must follow to close it. Without the undo, the spoiled sync job row would hide
    // the item error that the next case expects.
    exec("SAVEPOINT spoil");
    exec(c.plant);
    EXPECT_EQ(c.read(), c.spoiled);
    exec("ROLLBACK TO spoil");
    exec("RELEASE spoil");
  }
  // The row error names the failing column and spreads to the answer.
  exec("UPDATE transfer_jobs SET status = X'00FF'");
  auto error = db().get_transfer_job(transfer_job->id);
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().find("column 2"), std::string::npos) << error.error();
}

TEST_F(JobRows, CreatesFailOnUnknownParentsAndWhenTheRowVanishes) {
  // SQLite enforces foreign keys only on connections where that is switched on, so this also shows
  // that the tested connection has it on.
  EXPECT_EQ(db().create_sync_job(999).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(db().create_transfer_job(999).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("sync_jobs") + count("transfer_jobs"), 0);

  int64_t device = add_device();
  auto job = db().create_transfer_job(device);
  ASSERT_TRUE(job);
  int64_t track = add_track("/m/a.mp3");
  // Each of these two calls has one bad parent and one good one, so both foreign keys are tested
  // on their own: first the job, then the track.
  EXPECT_EQ(db().add_transfer_job_item(999, track, "s", "d", 1).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(db().add_transfer_job_item(job->id, 999, "s", "d", 1).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("transfer_job_items"), 0);

  // A row removed by a trigger as soon as it is written: the read-back
  // finds nothing.
  struct Case {
    const char* table;
    std::function<std::string()> create;
  };
  const Case cases[] = {
      {"devices", [&] { return db().save_device_profile("X", "/x", "[]", "t", std::nullopt).error(); }},
      {"sync_jobs", [&] { return db().create_sync_job(device).error(); }},
      {"transfer_jobs", [&] { return db().create_transfer_job(device).error(); }},
      {"art_fix_jobs", [&] { return db().create_art_fix_job("{}", "{}").error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The insert itself succeeds, so the error has to come from reading the row back. The trigger
    // deletes just the new row, which leaves the device above in place as parent for the sync and
    // transfer cases.
    exec(std::string("CREATE TRIGGER vanish AFTER INSERT ON ") + c.table + " BEGIN DELETE FROM " + c.table +
         " WHERE id = NEW.id; END");
    EXPECT_EQ(c.create(), "Query returned no rows");
    // The trigger has the same name in each round, so the next CREATE TRIGGER would fail if this
    // one were still there.
    exec("DROP TRIGGER vanish");
  }
}

TEST_F(JobRows, SyncJobStartsPendingAndReadsBackWithItsItems) {
  int64_t device = add_device();
  auto job = db().create_sync_job(device);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->device_id, device);
  EXPECT_EQ(job->status, "pending");
  EXPECT_EQ(job->created_at, job->updated_at);

  auto detail = db().get_sync_job(job->id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->job, *job);
  EXPECT_TRUE((*detail)->items.empty());
  // A job without items must still write the key, as an empty array at the end of the object, not
  // leave it out or write null.
  EXPECT_TRUE(json::dump(to_json(**detail)).ends_with(R"(,"items":[]})"));

  // The stamps count whole seconds, so an update right after creation could leave the same text.
  // The old date makes the change certain to show.
  exec("UPDATE sync_jobs SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db().set_sync_job_status(job->id, "failed"));
  auto failed = db().get_sync_job(job->id);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->job.status, "failed");
  EXPECT_NE((*failed)->job.updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ((*failed)->job.created_at, job->created_at);
}

// A plan that mixes two track actions and a playlist action. The sizes 100, 50 and 0 differ, so
// swapped rows would show, and the last path holds a non-ASCII letter.
std::vector<SyncPlanAction> three_actions() {
  return {
      SyncPlanAction{"COPY", "/m/a.flac", "/p/Music/a.flac", 1, std::nullopt, 100, "New"},
      SyncPlanAction{"SKIP", "/m/b.mp3", "/p/Music/b.mp3", 2, std::nullopt, 50, "Up to date"},
      SyncPlanAction{"CREATE_PLAYLIST_M3U", "playlist:3", "/p/Playlists/\xC3\xA9.m3u", std::nullopt, 3, 0, "Playlist"},
  };
}

TEST_F(JobRows, SyncJobWithItemsIsWrittenInPlanOrderAndStarted) {
  int64_t device = add_device();
  auto job = db().create_sync_job_with_items(device, three_actions());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "pending");  // the answer is the job as first read back

  auto detail = db().get_sync_job(job->id);
  ASSERT_TRUE(detail && *detail);
  // The move to "running" is stored after the returned job was read, so callers who need the
  // current status must read the job again.
  EXPECT_EQ((*detail)->job.status, "running");
  using models::SyncJobItem;
  EXPECT_EQ((*detail)->items,
            (std::vector<SyncJobItem>{
                // SKIP is stored like the other actions, pending and with its size. The reason
                // texts, such as "New", are not part of the item read back.
                SyncJobItem{job->id, "COPY", "/m/a.flac", "/p/Music/a.flac", "pending", 100, 0},
                SyncJobItem{job->id, "SKIP", "/m/b.mp3", "/p/Music/b.mp3", "pending", 50, 0},
                SyncJobItem{job->id, "CREATE_PLAYLIST_M3U", "playlist:3", "/p/Playlists/\xC3\xA9.m3u", "pending", 0, 0},
            }));

  // No actions: a started job without items.
  auto empty = db().create_sync_job_with_items(device, {});
  ASSERT_TRUE(empty) << empty.error();
  auto empty_detail = db().get_sync_job(empty->id);
  ASSERT_TRUE(empty_detail && *empty_detail);
  EXPECT_EQ((*empty_detail)->job.status, "running");
  EXPECT_TRUE((*empty_detail)->items.empty());
}

TEST_F(JobRows, SyncJobWithItemsLeavesNothingBehindWhenAnyStepFails) {
  int64_t device = add_device();
  // The trigger counts the job's items before each insert: it sees 0, then 1, then 2 and aborts on
  // the third. RAISE(ABORT) undoes just the failing statement, so the job and the first two items
  // vanish only if the method rolls back its own work.
  exec(
      "CREATE TRIGGER stop_third BEFORE INSERT ON sync_job_items "
      "WHEN (SELECT COUNT(*) FROM sync_job_items WHERE job_id = NEW.job_id) = 2 "
      "BEGIN SELECT RAISE(ABORT, 'no room for a third item'); END");
  auto failed = db().create_sync_job_with_items(device, three_actions());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no room for a third item");
  EXPECT_EQ(count("sync_jobs"), 0);
  EXPECT_EQ(count("sync_job_items"), 0);
  exec("DROP TRIGGER stop_third");

  // The final status update failing also undoes the items.
  exec("CREATE TRIGGER stop_start BEFORE UPDATE ON sync_jobs BEGIN SELECT RAISE(ABORT, 'cannot start'); END");
  // Inserts do not fire an UPDATE trigger, so the failure comes after the job and its items have
  // been written.
  EXPECT_EQ(db().create_sync_job_with_items(device, three_actions()).error(), "cannot start");
  EXPECT_EQ(count("sync_jobs") + count("sync_job_items"), 0);
  exec("DROP TRIGGER stop_start");

  EXPECT_EQ(db().create_sync_job_with_items(999, three_actions()).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("sync_jobs") + count("sync_job_items"), 0);

  // The connection is left outside any transaction and works on.
  auto job = db().create_sync_job_with_items(device, three_actions());
  ASSERT_TRUE(job) << job.error();
  // Exactly three rows: the earlier failed tries added none to the total.
  EXPECT_EQ(count("sync_job_items"), 3);
}

TEST_F(JobRows, TransferItemsFromPendingToFailedToCompleted) {
  int64_t device = add_device();
  auto job = db().create_transfer_job(device);
  ASSERT_TRUE(job) << job.error();
  // A transfer job is running from its creation, whereas create_sync_job starts at "pending".
  EXPECT_EQ(job->status, "running");
  EXPECT_EQ(job->created_at, job->updated_at);

  int64_t a = add_track("/m/a.mp3");
  int64_t b = add_track("/m/b.mp3");
  int64_t c = add_track("/m/c.mp3");
  auto first = db().add_transfer_job_item(job->id, a, "/m/a.mp3", "/p/Music/a.mp3", 300);
  auto second = db().add_transfer_job_item(job->id, b, "/m/b.mp3", "/p/Music/b.mp3", 200);
  // An empty destination is accepted here. The item is stored as pending until a status update
  // marks it failed.
  auto third = db().add_transfer_job_item(job->id, c, "/m/c.mp3", "", 100);
  ASSERT_TRUE(first && second && third);

  auto items = db().get_transfer_job_items(job->id);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0], (models::TransferJobItem{*first, job->id, a, "/m/a.mp3", "/p/Music/a.mp3", "pending", 300, 0,
                                                  std::nullopt}));

  ASSERT_TRUE(db().update_transfer_item_status(*first, "failed", 0, "Disk full"));
  EXPECT_EQ(text_of("SELECT error FROM transfer_job_items WHERE id = " + std::to_string(*first)), "Disk full");
  // Passing no error writes NULL over the old text, so a retry that succeeds does not keep "Disk
  // full".
  ASSERT_TRUE(db().update_transfer_item_status(*first, "completed", 300, std::nullopt));
  EXPECT_EQ(text_of("SELECT error FROM transfer_job_items WHERE id = " + std::to_string(*first)), "<null>");
  ASSERT_TRUE(db().update_transfer_item_status(*third, "failed", 0, "Unsafe destination path"));
  EXPECT_TRUE(db().update_transfer_item_status(999, "failed", 0, std::nullopt));  // no such item: no change

  // Failed items count as still to do. The first is completed and drops out, the second was never
  // tried, and the third failed but comes back with its error text, in the order added.
  auto pending = db().get_pending_transfer_items(job->id);
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, *second);
  EXPECT_EQ((*pending)[1].id, *third);
  EXPECT_EQ((*pending)[1].error, "Unsafe destination path");

  exec("UPDATE transfer_jobs SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db().set_transfer_job_status(job->id, "cancelled"));
  auto cancelled = db().get_transfer_job(job->id);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->status, "cancelled");
  EXPECT_NE((*cancelled)->updated_at, "2000-01-01 00:00:00");
}

TEST_F(JobRows, TransferJobsListNewestFirstWithAnExactStatusFilter) {
  int64_t device = add_device();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db().create_transfer_job(device));
  // Jobs made in a quick loop can share a second, so they are dated a day apart: id 3 becomes
  // 2026-01-03. This relies on a fresh table giving the ids 1 to 4.
  exec("UPDATE transfer_jobs SET created_at = '2026-01-0' || id || ' 00:00:00'");
  exec("UPDATE transfer_jobs SET status = 'cancelled' WHERE id IN (1, 3)");
  // The capital C tests the filter. Job 4 must be missing from the "cancelled" list but present in
  // the unfiltered one.
  exec("UPDATE transfer_jobs SET status = 'Cancelled' WHERE id = 4");

  auto ids = [](const Result<std::vector<models::TransferJob>>& jobs) {
    std::vector<int64_t> out;
    for (const auto& job : jobs.value()) out.push_back(job.id);
    return out;
  };
  EXPECT_EQ(ids(db().list_transfer_jobs(std::string("cancelled"))), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(ids(db().list_transfer_jobs(std::nullopt)), (std::vector<int64_t>{4, 3, 2, 1}));
  // A status that no job has gives an empty list, not an error.
  EXPECT_TRUE(db().list_transfer_jobs(std::string("paused")).value().empty());
}

TEST_F(JobRows, ArtFixJobStartsRunningAndKeepsItsReviewQueue) {
  models::ArtFixJobOptions options{true, true, true, true, false, false};
  auto job = db().create_art_fix_job(to_json_text(options), to_json_text(models::ArtFixProgress{}));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->status, "running");
  EXPECT_EQ(job->created_at, job->updated_at);
  // The options come back as the same text that was passed in, so the stored form is exactly what
  // to_json_text produced.
  EXPECT_EQ(job->options_json, to_json_text(options));
  EXPECT_EQ(
      job->progress_json,
      R"({"total_albums":0,"total_artists":0,"processed":0,"fixed":0,"skipped":0,"needs_review":0,"failed":0,"current_item":null,"phase":"starting","error":null})");

  std::string id = std::to_string(job->id);
  // These four inserts into an empty table get item ids 1 to 4, and the literal ids used further
  // down depend on their order.
  exec("INSERT INTO art_fix_job_items (job_id, kind, entity_id, status) VALUES (" + id + ", 'album', 1, 'fixed')");
  exec("INSERT INTO art_fix_job_items (job_id, kind, entity_id, entity_name, status, candidate_json) VALUES (" + id +
       ", 'artist', 2, 'B', 'needs_review', '[]')");
  exec("INSERT INTO art_fix_job_items (job_id, kind, entity_id, status) VALUES (" + id + ", 'artist', 3, 'pending')");
  exec("INSERT INTO art_fix_job_items (job_id, kind, entity_id, status) VALUES (" + id +
       ", 'artist', 4, 'needs_review')");

  // Items 2 and 4 need review. The fixed item 1 and the pending item 3 must stay out of the queue.
  auto queue = db().get_art_fix_review_queue(job->id);
  ASSERT_TRUE(queue) << queue.error();
  ASSERT_EQ(queue->size(), 2u);
  EXPECT_EQ((*queue)[0], (models::ArtFixJobItem{2, job->id, "artist", 2, "B", "needs_review", std::nullopt, "[]"}));
  EXPECT_EQ((*queue)[1].entity_id, 4);

  // Leaving "needs_review" is what takes an item off the queue, whichever status replaces it. The
  // item itself stays in the job's full list.
  ASSERT_TRUE(db().update_art_fix_item_status(2, "skipped", "User skipped"));
  ASSERT_TRUE(db().update_art_fix_item_status(4, "fixed", std::nullopt));
  EXPECT_TRUE(db().get_art_fix_review_queue(job->id).value().empty());
  auto items = db().get_art_fix_job_items(job->id);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[1].reason, "User skipped");
  EXPECT_EQ((*items)[1].candidate_json, "[]");  // a review leaves the candidates in place
  EXPECT_EQ((*items)[3].reason, std::nullopt);
  // An unknown job reads as having no items, not as an error, so this call cannot tell whether the
  // job exists.
  EXPECT_TRUE(db().get_art_fix_job_items(999).value().empty());
}

// The guarded status writes: each changes only a row in the statuses it may
// still leave, so a worker or a command never rewrites a status that has
// ended. A row of every status meets every writer.
TEST_F(JobRows, GuardedStatusWritesLeaveEndedJobsAlone) {
  using job_status::JobStatus;
  const int64_t device = add_device();
  const std::vector<std::string> statuses = {"pending", "running", "paused", "completed", "cancelled", "failed"};
  // One guarded method with the status it writes. The write function takes the database as an
  // argument, so the table of writers captures nothing.
  struct Writer {
    std::string table;
    std::function<Status(Database&, int64_t)> write;
    std::string written;
    std::vector<std::string> changes;  // the statuses it may overwrite
  };
  // The allowed sets differ. Ending a sync or transfer job needs "running", so a paused job stays
  // paused, while cancelling also reaches pending and paused jobs. The art-fix writer may write
  // "paused" over "paused".
  const std::vector<Writer> writers = {
      {"sync_jobs",
       [](Database& d, int64_t id) { return d.end_sync_job(id, JobStatus::Completed); },
       "completed",
       {"running"}},
      {"transfer_jobs",
       [](Database& d, int64_t id) { return d.end_transfer_job(id, JobStatus::Failed); },
       "failed",
       {"running"}},
      {"transfer_jobs",
       [](Database& d, int64_t id) { return d.cancel_transfer_job(id); },
       "cancelled",
       {"pending", "running", "paused"}},
      {"art_fix_jobs",
       [](Database& d, int64_t id) { return d.set_art_fix_job_status_if_active(id, JobStatus::Paused); },
       "paused",
       {"running", "paused"}},
  };
  for (const auto& writer : writers) {
    for (const auto& status : statuses) {
      // Art-fix jobs have no device, so their row is built with options_json in place of
      // device_id.
      const std::string columns = writer.table == "art_fix_jobs" ? "(status, options_json)" : "(status, device_id)";
      const std::string values = writer.table == "art_fix_jobs" ? "'{}'" : std::to_string(device);
      exec("INSERT INTO " + writer.table + " " + columns + " VALUES ('" + status + "', " + values + ")");
      const int64_t id = db().connection().last_insert_rowid();
      // The stamp shows whether a write happened when the status text cannot. For "paused" over
      // "paused" the status looks the same either way, but updated_at must move.
      exec("UPDATE " + writer.table + " SET updated_at = '2000-01-01 00:00:00' WHERE id = " + std::to_string(id));

      // A write that the guard holds back still reports success, so callers cannot learn from the
      // returned status whether the row changed.
      ASSERT_TRUE(writer.write(db(), id));
      const bool changes = std::find(writer.changes.begin(), writer.changes.end(), status) != writer.changes.end();
      const std::string where = " FROM " + writer.table + " WHERE id = " + std::to_string(id);
      // For example, ending a sync job as completed turns "running" into "completed" but leaves
      // "failed" as it was.
      EXPECT_EQ(text_of("SELECT status" + where), changes ? writer.written : status) << writer.written << " " << status;
      EXPECT_EQ(text_of("SELECT updated_at" + where) != "2000-01-01 00:00:00", changes)
          << writer.written << " " << status;
    }
  }
}

TEST_F(JobRows, TransferJobWithItemsStoresRefusedItemsFailedAtOnce) {
  const int64_t device = add_device();
  const int64_t a = add_track("/music/a.mp3");
  const int64_t b = add_track("/music/b.mp3");
  // The last field of an item is an optional refusal reason. With none the item is stored as
  // pending; with a text it is stored as failed and keeps that text as its error.
  auto created = db().create_transfer_job_with_items(
      device, {{a, "/music/a.mp3", "/media/player/Music/a.mp3", 10, std::nullopt},
               {b, "/music/b.mp3", "/media/player/Music/a.mp3", 20, "Duplicate destination path"}});
  ASSERT_TRUE(created) << created.error();
  auto items = db().get_transfer_job_items(created->job_id);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  // The ids are returned in the order the items were passed, so a caller can match them to its own
  // list by position.
  EXPECT_EQ(created->item_ids, (std::vector<int64_t>{(*items)[0].id, (*items)[1].id}));
  EXPECT_EQ((*items)[0].status, "pending");
  EXPECT_EQ((*items)[1].status, "failed");
  EXPECT_EQ((*items)[1].error, "Duplicate destination path");
  // An item refused at creation does not fail the job, which still starts as running.
  EXPECT_EQ(db().get_transfer_job(created->job_id).value()->status, "running");

  // A failed item insert leaves no job behind, and names its step.
  auto refused = db().create_transfer_job_with_items(device, {{9999, "/x", "/y", 0, std::nullopt}});
  ASSERT_FALSE(refused);
  // The prefix sets this method apart from create_sync_job_with_items, which passes the database
  // message on unchanged.
  EXPECT_TRUE(refused.error().starts_with("Failed to add item: ")) << refused.error();
  // The one job left is the one created successfully above.
  EXPECT_EQ(count("transfer_jobs"), 1);
}

}  // namespace
}  // namespace velquin::db
