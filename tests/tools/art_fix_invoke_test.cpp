// The missing-art flow through the real build/solvaret-invoke of a test-hooks
// build: a hooks file points the online lookups at the fake services, then a
// session adds a folder, scans, runs the art fix to its end and settles the
// artist it left for review.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/test_hooks.h"
#include "support/fake_services.h"
#include "support/temp_env.h"

namespace velquin::invoke {
namespace {

namespace fs = std::filesystem;

// Each call to invoke starts a separate process on the same data folder, so a later session sees
// what an earlier one stored. The fixed ids in the requests (job 1, album 1) rely on that folder
// starting empty. The fake services belong to the fixture and so last across all sessions of a
// test.
class ArtFixInvoke : public testing::TempEnvTest {
 protected:
  // GTEST_SKIP returns from SetUp at once, which leaves base_ empty; gtest then leaves out the
  // test body, so nothing runs with that empty path.
  void SetUp() override {
    TempEnvTest::SetUp();
    if (!test_hooks::compiled_in()) GTEST_SKIP() << "built without -DVELQUIN_TEST_HOOKS=ON";
    base_ = fs::canonical(root());
  }

  // The fake services' settings as a hooks file.
  void write_hooks() {
    // Has to run before the first invoke, whose command line names hooks.json.
    const auto settings = fake_.settings();
    std::string domains;
    // Builds the inside of a JSON array: the first domain gets only its quotes and later ones a
    // comma in front, so a and b become "a","b".
    for (const auto& domain : settings.allowed_domains) domains += (domains.empty() ? "\"" : ",\"") + domain + "\"";
    // The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
    testing::write_file(
        base_ / "hooks.json",
        R"({"services":{"allowed_domains":[)" + domains + R"(],"musicbrainz_root":")" + settings.musicbrainz_root +
            R"(","coverartarchive_root":")" + settings.coverartarchive_root + R"(","wikidata_query_root":")" +
            settings.wikidata_query_root + R"(","wikimedia_upload_root":")" + settings.wikimedia_upload_root +
            R"(","wikipedia_root":")" + settings.wikipedia_root + R"(","connect_to":")" + settings.connect_to +
            R"(","no_proxy":"*","metadata_spacing_ms":1,"media_spacing_ms":1}})");
  }

  // Answer lines (events left out) after the ready line.
  std::vector<std::string> invoke(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    testing::write_file(base_ / "in.txt", input);
    // The two variables are set for this one command only. Standard error goes to a file of its
    // own so that it can serve as the failure message below.
    const std::string command = "XDG_DATA_HOME='" + data_home().string() + "' VELQUIN_TEST_HOOKS_FILE='" +
                                (base_ / "hooks.json").string() + "' " + std::string(VELQUIN_BINARY_DIR) +
                                "/solvaret-invoke < '" + (base_ / "in.txt").string() + "' > '" +
                                (base_ / "out.txt").string() + "' 2> '" + (base_ / "err.txt").string() + "'";
    // A fatal assertion needs a void function, so this one lets the run go on; callers check the
    // number of answers before they index them.
    EXPECT_EQ(testing::run_shell(command), 0) << testing::read_file(base_ / "err.txt");
    std::istringstream out(testing::read_file(base_ / "out.txt"));
    std::vector<std::string> answers;
    std::string line;
    std::getline(out, line);  // the ready line
    while (std::getline(out, line)) {
      // Events of running workers can come between answers, so lines are picked by how they begin.
      if (line.starts_with("{\"cmd\":")) answers.push_back(line);
    }
    return answers;
  }

  testing::FakeServices fake_;
  fs::path base_;
};

TEST_F(ArtFixInvoke, AddScanFixAndReview) {
  const fs::path music = base_ / "Music";
  fs::create_directories(music / "Harbour");
  // The track is a 0.3 s tone with tags and no picture, so the album starts without art of its
  // own. Its artist, Ann, is the name the artist route below answers with.
  ASSERT_EQ(testing::run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=0.3' "
                               "-metadata title=One -metadata artist=Ann -metadata album=Harbour '" +
                               (music / "Harbour" / "1.mp3").string() + "'"),
            0);
  fake_.add_route({.host = "musicbrainz.test",
                   .path_prefix = "/ws/2/release",
                   .body = R"({"releases":[{"id":"rel-1","score":100,"track-count":1}]})"});
  // The path holds rel-1, the id answered by the release search above, so this cover is reached
  // only when that id is carried over into the second lookup.
  fake_.add_route({.host = "coverartarchive.test",
                   .path_prefix = "/release/rel-1/",
                   .content_type = "image/jpeg",
                   .body = testing::padded_jpeg(2000)});
  // The score of 80, against 100 for the release, is what leaves the artist in the review queue
  // while the album is settled without a question.
  fake_.add_route({.host = "musicbrainz.test",
                   .path_prefix = "/ws/2/artist",
                   .body = R"({"artists":[{"id":"M","score":80,"name":"Ann"}]})"});
  fake_.add_route({.host = "query.wikidata.test",
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body_file = fs::path(VELQUIN_SOURCE_DIR) / "tests/fixtures/online/sparql_binding.json"});
  // The prefix "/" matches whatever image path the lookup asks for on this host.
  fake_.add_route({.host = "upload.wikimedia.test",
                   .path_prefix = "/",
                   .content_type = "image/jpeg",
                   .body = testing::padded_jpeg(1500)});
  write_hooks();

  // The job goes on after its start has been answered. The program waits for its workers once the
  // input ends, so the job is over when invoke returns.
  auto answers = invoke({
      R"({"cmd":"add_music_folder","args":{"path":")" + music.string() + R"("}})",
      R"({"cmd":"scan_library"})",
      R"({"cmd":"start_art_fix","args":{"options":{"fix_albums":true,"fix_artists":true,"only_replace_missing":true,)"
      R"("ask_when_uncertain":true,"replace_low_res":false,"limit_network":false}}})",
  });
  ASSERT_EQ(answers.size(), 3u);
  // Only the start of the answer is compared; it fixes the job id as 1, which the requests of the
  // later sessions use.
  EXPECT_NE(answers[2].find(R"("ok":{"id":1,)"), std::string::npos) << answers[2];

  // A second session: the job ended in the first; its review item is settled here.
  answers = invoke({R"({"cmd":"get_art_fix_status","args":{"jobId":1}})",
                    R"({"cmd":"get_album_art","args":{"albumId":1}})",
                    R"({"cmd":"get_art_fix_review_queue","args":{"jobId":1}})"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[0].find(R"("status":"completed")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find(R"("art_source":"online:musicbrainz")"), std::string::npos) << answers[1];
  const fs::path cache = data_home() / "velquin" / "art_cache";
  // The album's picture is stored under its id, 1, together with two further files whose names end
  // in 64 and 300.
  for (const char* name : {"1.jpg", "1_64.jpg", "1_300.jpg"}) EXPECT_TRUE(fs::exists(cache / name)) << name;
  const auto at = answers[2].find(R"("kind":"artist","entity_id":)");
  ASSERT_NE(at, std::string::npos) << answers[2];
  // Searches backwards from the artist's "kind" to the nearest {"id":, which opens the same
  // object, skips those 6 characters and takes the text up to the next comma:
  // {"id":7,"kind":"artist" gives 7. This holds only while no other object starting with an id
  // opens between the two.
  const std::string item_id = answers[2].substr(
      answers[2].rfind("{\"id\":", at) + 6,
      answers[2].find(',', answers[2].rfind("{\"id\":", at)) - answers[2].rfind("{\"id\":", at) - 6);

  // The item id goes back in just as it was cut out, and M is the candidate that the artist route
  // answered.
  answers = invoke({R"({"cmd":"submit_art_fix_review","args":{"jobId":1,"itemId":)" + item_id +
                        R"(,"choice":{"accept":true,"candidate_mbid":"M","remember":true}}})",
                    R"({"cmd":"get_art_fix_review_queue","args":{"jobId":1}})"});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], R"({"cmd":"submit_art_fix_review","ok":null})");
  // An empty list shows that the settled item has left the queue, not merely that the choice was
  // accepted.
  EXPECT_EQ(answers[1], R"({"cmd":"get_art_fix_review_queue","ok":[]})");
  EXPECT_TRUE(fs::exists(cache / "artist_1.jpg"));
}

}  // namespace
}  // namespace velquin::invoke
