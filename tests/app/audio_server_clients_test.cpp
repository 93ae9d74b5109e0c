// The media server against real clients: curl (dot segments kept with
// --path-as-is) for the containment rules, and ffmpeg streaming and seeking.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/audio_server.h"
#include "app/media_test_support.h"
#include "support/temp_env.h"

namespace velquin::audio_server {
namespace {

namespace fs = std::filesystem;
using testing::media::capture;
using testing::media::encode_component;
using testing::media::track_target;

// Each test gets a freshly started server on the port that start() returned, with Music/A under
// the temporary root as the only allowed folder. Anything a test puts beside that folder is
// therefore out of bounds for the server.
class MediaClientsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    music_ = root() / "Music" / "A";
    fs::create_directories(music_);
    auto port = start(testing::media::page_limits());
    // A fatal assertion leaves SetUp here, so the port is not read from a failed result, and
    // GoogleTest then skips the test body.
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    set_allowed_folders({music_.string()});
  }

  // The target is appended verbatim, so it must start with a slash and already carry the encoding
  // the test wants to send.
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port_) + target; }

  struct Fetched {
    std::string status_and_type;
    std::string body;
  };

  // One GET through curl: "<code> <content type>" and the body.
  Fetched curl_get(const std::string& target) const {
    const fs::path body = root() / "curl-body";
    // Without this, a request for which curl writes no file would be judged on the body left by
    // the previous one.
    fs::remove(body);
    // The body goes to the file and only the -w text reaches stdout, so the two can be checked
    // apart. The single quotes keep the shell from interpreting the target, which must not contain
    // one itself.
    const auto result = capture("curl -s --path-as-is -o '" + body.string() + "' -w '%{http_code} %{content_type}' '" +
                                url(target) + "'");
    return {result.output, testing::read_file(body)};
  }

  fs::path music_;
  uint16_t port_ = 0;
};

TEST_F(MediaClientsTest, ContainmentAndTraversal) {
  const std::string secret = "SECRET-OUTSIDE-BYTES";
  testing::write_file(root() / "Outside" / "secret.flac", secret);
  // "Music/AB" begins with the same characters as the allowed "Music/A", so a plain string prefix
  // test would let this file through.
  testing::write_file(root() / "Music" / "AB" / "x.mp3", secret);
  testing::write_file(music_ / "x.flac", "flac bytes");
  testing::write_file(music_ / "X.MP3", "mp3 bytes");
  testing::write_file(music_ / "y.amr", "amr bytes");
  testing::write_file(music_ / "lyrics.txt", "la la");
  // std::filesystem treats this whole name as a stem with no extension; the table expects the same
  // 403 as for lyrics.txt.
  testing::write_file(music_ / ".mp3", "hidden");
  // Dots inside a longer name are not a parent segment, so this file and the "...And Justice for
  // All" folder must still be served.
  testing::write_file(music_ / "a..b.mp3", "dots");
  testing::write_file(music_ / "...And Justice for All" / "01.flac", "ellipsis");
  // Both links have paths inside the allowed folder but lead out of it, so checking the requested
  // text alone would not catch them.
  fs::create_symlink(root() / "Outside" / "secret.flac", music_ / "link.flac");
  fs::create_symlink(root() / "Outside", music_ / "linkdir");

  // The leading slash is the URL's own. The path's slashes are encoded after it, so the decoded
  // path stays absolute and rows can append raw escapes.
  const std::string m = "/" + encode_component(music_.string());
  struct Row {
    std::string target;
    std::string expected;  // "<code> <content type>"
    std::string body;      // checked when not empty
  };
  // Paths that lead outside, and names of a refused type, expect 403; a missing file, the folder
  // itself and a NUL byte (%00) expect 404. %5C is a backslash, tried as a separator. %C0%AE is an
  // overlong UTF-8 form of a dot, which must not be taken for one, hence 404 and not 403.
  const Row rows[] = {
      {track_target(music_ / "x.flac"), "200 audio/flac", "flac bytes"},
      {m + "%2F.%2Fx.flac", "200 audio/flac", "flac bytes"},
      {track_target(music_ / "X.MP3"), "200 audio/mpeg", "mp3 bytes"},
      {track_target(music_ / "y.amr"), "200 application/octet-stream", "amr bytes"},
      {track_target(music_ / "a..b.mp3"), "200 audio/mpeg", "dots"},
      {track_target(music_ / "...And Justice for All" / "01.flac"), "200 audio/flac", "ellipsis"},
      {track_target(music_ / ".." / ".." / "Outside" / "secret.flac"), "403 text/plain", "Forbidden"},
      {m + "%2F%2E%2E%2F%2E%2E%2FOutside%2Fsecret.flac", "403 text/plain", "Forbidden"},
      {m + "%2F..%2F..%2FOutside%2Fsecret.flac", "403 text/plain", "Forbidden"},
      {m + "%5C..%5C..%5COutside%5Csecret.flac", "403 text/plain", "Forbidden"},
      {music_.string() + "/../../Outside/secret.flac", "403 text/plain", "Forbidden"},
      {"/art/..%2Flibrary.db", "403 text/plain", "Forbidden"},
      {"/art%5C..%5Clibrary.db", "403 text/plain", "Forbidden"},
      {m + "%2F%C0%AE%C0%AE%2F%C0%AE%C0%AE%2FOutside%2Fsecret.flac", "404 text/plain", "Not Found"},
      {track_target(music_ / "link.flac"), "403 text/plain", "Forbidden"},
      {track_target(music_ / "linkdir" / "secret.flac"), "403 text/plain", "Forbidden"},
      {track_target(root() / "Outside" / "secret.flac"), "403 text/plain", "Forbidden"},
      {track_target(root() / "Music" / "AB" / "x.mp3"), "403 text/plain", "Forbidden"},
      {track_target(music_ / "lyrics.txt"), "403 text/plain", "Forbidden"},
      {track_target(music_ / ".mp3"), "403 text/plain", "Forbidden"},
      {track_target(music_ / "x.flac") + "%00.txt", "404 text/plain", "Not Found"},
      {track_target(music_ / "x.flac") + "%00", "404 text/plain", "Not Found"},
      {track_target(music_), "404 text/plain", "Not Found"},
      {track_target(music_ / "missing.flac"), "404 text/plain", "Not Found"},
      // Without encoding only the first slash goes: a relative path.
      {(music_ / "x.flac").string(), "404 text/plain", "Not Found"},
  };
  for (const auto& row : rows) {
    const Fetched fetched = curl_get(row.target);
    EXPECT_EQ(fetched.status_and_type, row.expected) << row.target;
    EXPECT_EQ(fetched.body, row.body) << row.target;
    // Reports a leak by itself, even when the status or body comparison has already failed for the
    // row.
    EXPECT_EQ(fetched.body.find(secret), std::string::npos) << row.target;
  }
}

TEST_F(MediaClientsTest, CurlRangesHeadAndPreflight) {
  testing::write_file(music_ / "x.flac", testing::media::pattern_bytes(1000));
  const std::string target = url(track_target(music_ / "x.flac"));

  // Headers go to stdout and the body is dropped, so the comparison pins the exact header set and
  // order. Range ends are inclusive: 0-99 is 100 bytes.
  const auto ranged = capture("curl -s -D - -o /dev/null -r 0-99 '" + target + "'");
  EXPECT_EQ(ranged.output,
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Type: audio/flac\r\n"
            "Content-Length: 100\r\n"
            "Content-Range: bytes 0-99/1000\r\n"
            "Accept-Ranges: bytes\r\n"
            "Access-Control-Allow-Origin: solvaret://localhost\r\n"
            "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n"
            "Connection: close\r\n"
            "\r\n");
  // The end lies past the 1000-byte file and is clipped to 999, leaving the last 100 bytes.
  const auto body = capture("curl -s -r 900-5000 '" + target + "'");
  EXPECT_EQ(body.output, testing::media::pattern_bytes(1000).substr(900));

  // HEAD reports the full length of 1000 although no body follows.
  const auto head = capture("curl -s -I '" + target + "'");
  EXPECT_EQ(head.status, 0);
  EXPECT_EQ(head.output,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: audio/flac\r\n"
            "Content-Length: 1000\r\n"
            "Accept-Ranges: bytes\r\n"
            "Access-Control-Allow-Origin: solvaret://localhost\r\n"
            "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n"
            "Connection: close\r\n"
            "\r\n");

  // -i prints headers and body together, so equality also shows that the body is empty. The path
  // names no file, yet the preflight still gets its 204.
  const auto preflight = capture("curl -s -i -X OPTIONS '" + url("/anything") + "'");
  EXPECT_EQ(preflight.output,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: solvaret://localhost\r\n"
            "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Range\r\n"
            "Access-Control-Max-Age: 86400\r\n"
            "Connection: close\r\n"
            "\r\n");

  // A page on another name that resolves to this machine is refused.
  const auto rebound = capture("curl -s -o /dev/null -w '%{http_code}' -H 'Host: evil.test:" + std::to_string(port_) +
                               "' '" + target + "'");
  // The port in the Host header is right and the file is servable; only the foreign host name
  // differs from the requests above.
  EXPECT_EQ(rebound.output, "403");
}

TEST_F(MediaClientsTest, FfmpegStreamsAndSeeks) {
  const fs::path track = music_ / "long track.flac";
  ASSERT_EQ(testing::run_shell("ffmpeg -v error -f lavfi -i 'sine=frequency=440:duration=90' -ac 2 -c:a flac '" +
                               track.string() + "'"),
            0);
  const std::string target = url(track_target(track));

  // The md5 output hashes the decoded audio, so equal lines mean that streaming delivered the same
  // samples as the local file. Errors are merged into stdout to show up in the failure message.
  const auto from_file = capture("ffmpeg -v error -i '" + track.string() + "' -f md5 - 2>&1");
  const auto from_server = capture("ffmpeg -v error -i '" + target + "' -f md5 - 2>&1");
  ASSERT_EQ(from_file.status, 0) << from_file.output;
  EXPECT_EQ(from_server.status, 0) << from_server.output;
  EXPECT_EQ(from_server.output, from_file.output);
  // Matches only at position 0, so two equally empty or equally wrong outputs cannot pass as
  // agreement.
  EXPECT_EQ(from_file.output.rfind("MD5=", 0), 0u) << from_file.output;

  // With -ss before -i, ffmpeg seeks in the input to second 60 of 90 instead of decoding up to it.
  // The two decoded seconds are discarded; only the exit status counts.
  const auto seek = capture("ffmpeg -v error -ss 60 -i '" + target + "' -t 2 -f null - 2>&1");
  EXPECT_EQ(seek.status, 0) << seek.output;
}

}  // namespace
}  // namespace velquin::audio_server
