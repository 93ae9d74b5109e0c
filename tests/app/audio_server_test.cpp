// The media server's request pieces (ranges, decoding, names, types) and its
// answers on raw sockets, byte for byte.
#include "app/audio_server.h"
#include "app/media_request.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/media_test_support.h"
#include "common/file_system.h"
#include "common/guarded.h"
#include "common/process.h"
#include "library/album_art.h"
#include "library/db.h"
#include "support/temp_env.h"

namespace velquin::audio_server {
namespace {

namespace fs = std::filesystem;
using testing::media::Answer;
using testing::media::parse_answer;
using testing::media::pattern_bytes;
using testing::media::track_target;
using Span = std::optional<std::pair<uint64_t, uint64_t>>;
using media_request::decode_target;
using media_request::has_dot_dot_segment;
using media_request::image_mime_for_ext;
using media_request::is_served_audio_extension;
using media_request::mime_for_ext;
using media_request::parse_range;

// ------------------------------------------------------------- unit tables

TEST(ParseRange, Table) {
  // `expected` holds the first and last byte, both inclusive, or nothing when the value must be
  // refused.
  struct Row {
    const char* value;
    uint64_t size;
    Span expected;
  };
  // The last byte is clamped to the file, so 900-5000 of 1000 bytes gives 900 to 999, but the
  // first byte must lie inside it, so 1000- is refused. A suffix counts from the end: -500 starts
  // at 1000 - 500 = 500, and -1001 is refused rather than clamped. 18446744073709551615 is the
  // largest uint64_t and still parses; one more does not. A plus sign before a number is accepted,
  // a list of ranges is not, and an empty file has no valid range.
  const Row rows[] = {
      {"bytes=0-", 1000, std::pair{0ull, 999ull}},
      {"bytes=-500", 1000, std::pair{500ull, 999ull}},
      {"bytes=900-5000", 1000, std::pair{900ull, 999ull}},
      {"bytes=0-0", 1000, std::pair{0ull, 0ull}},
      {"bytes=999-", 1000, std::pair{999ull, 999ull}},
      {"bytes=-1000", 1000, std::pair{0ull, 999ull}},
      {"  bytes=1-2\t", 1000, std::pair{1ull, 2ull}},
      {"bytes=+5-+9", 1000, std::pair{5ull, 9ull}},
      {"bytes=0-18446744073709551615", 1000, std::pair{0ull, 999ull}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=-1001", 1000, std::nullopt},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-1,4-5", 1000, std::nullopt},
      {"bytes=0-1, 2-3", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=0-18446744073709551616", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"bytes=0 -1", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=+-5", 1000, std::nullopt},
      {"bytes=0-+", 1000, std::nullopt},
      {"bytes=--5", 1000, std::nullopt},
      {"bytes=0x10-", 1000, std::nullopt},
      {"bytes=10", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_range(row.value, row.size), row.expected) << '"' << row.value << "\" size " << row.size;
  }
}

TEST(DecodeTarget, Table) {
  // U+FFFD in UTF-8, which takes the place of bytes that do not form valid text.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Row {
    std::string target;
    std::string decoded;
  };
  // Decoding goes over the text once and leaves broken escapes as they are: in "%%41" the first %
  // stays and %41 becomes A. The overlong form of ".." turns into four replacement characters, one
  // per byte, and so never into dots. Neither "+" nor "?" has a special meaning here, which keeps
  // file names that contain them intact. The last row needs an explicit length because a plain
  // literal would end at the NUL.
  const Row rows[] = {
      {"/%2FMusic%2Fx.mp3", "//Music/x.mp3"},
      {"%zz", "%zz"},
      {"a%4", "a%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"x.mp3?v=1", "x.mp3?v=1"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%C0%AE%C0%AE", replacement + replacement + replacement + replacement},
      {"%FF", replacement},
      {std::string("a%00b"), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_target(row.target), row.decoded) << row.target;
}

TEST(DotDotSegment, OnlyWholeSegmentsCount) {
  // A segment is what stands between slashes, at either end of the text as well as in the middle;
  // repeated slashes do not hide it.
  for (const char* text : {"..", "../x", "a/../b", "a/..", "//..//"}) EXPECT_TRUE(has_dot_dot_segment(text)) << text;
  // Dots that are only part of a longer name must pass, or albums and tracks with such titles
  // could not be played.
  for (const char* text : {"...And Justice for All/01.flac", "a..b.mp3", "...", ".../x", "x/..a", ".", ""}) {
    EXPECT_FALSE(has_dot_dot_segment(text)) << text;
  }
}

TEST(ContentTypes, BothTables) {
  // The lookup is by exact lower-case extension, without the dot. Anything it does not know gets
  // application/octet-stream.
  const std::pair<const char*, const char*> audio[] = {
      {"mp3", "audio/mpeg"},
      {"mp2", "audio/mpeg"},
      {"flac", "audio/flac"},
      {"m4a", "audio/mp4"},
      {"m4r", "audio/mp4"},
      {"aac", "audio/mp4"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"wav", "audio/wav"},
      {"wma", "audio/x-ms-wma"},
      {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},
      {"ape", "audio/x-ape"},
      {"wv", "audio/x-wavpack"},
      {"mka", "audio/x-matroska"},
      {"ac3", "audio/ac3"},
      {"caf", "audio/x-caf"},
      {"au", "audio/basic"},
      {"ra", "audio/x-realaudio"},
      {"ram", "audio/x-realaudio"},
      {"amr", "application/octet-stream"},
      {"mid", "application/octet-stream"},
      {"midi", "application/octet-stream"},
      {"mmf", "application/octet-stream"},
      {"MP3", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  int served = 0;
  for (const auto& [extension, type] : audio) {
    EXPECT_EQ(mime_for_ext(extension), type) << extension;
    // Being served and having a type of its own are separate questions: "amr" and "mid" are served
    // although their type is the fallback.
    served += is_served_audio_extension(extension) ? 1 : 0;
  }
  // The table has 26 rows, and the two that must not count are "MP3" and the empty extension. A
  // new served extension needs a row above and a higher number here.
  EXPECT_EQ(served, 24);
  for (const char* other : {"txt", "jpg", "m3u", "MP3", "mp4", ""}) EXPECT_FALSE(is_served_audio_extension(other));

  EXPECT_EQ(image_mime_for_ext("jpg"), "image/jpeg");
  EXPECT_EQ(image_mime_for_ext("jpeg"), "image/jpeg");
  EXPECT_EQ(image_mime_for_ext("png"), "image/png");
  // Only the jpg, jpeg and png rows have image types here; gif gets the fallback, and so does an
  // upper-case extension.
  EXPECT_EQ(image_mime_for_ext("gif"), "application/octet-stream");
  EXPECT_EQ(image_mime_for_ext("JPG"), "application/octet-stream");
}

// ----------------------------------------------------------- live server

class MediaServerTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // The allowed folder is the inner one, so a test can put files elsewhere under the same root
    // and have them count as outside.
    music_ = root() / "Music" / "A";
    fs::create_directories(music_);
    // With 1000 bytes the last valid offset is 999, the number that the range tables below rely
    // on.
    flac_bytes_ = pattern_bytes(1000);
    testing::write_file(music_ / "x.flac", flac_bytes_);
    // These limits include the page's origin, which is why answers carry an
    // Access-Control-Allow-Origin line. A listener started without them sends none.
    auto port = start(testing::media::page_limits());
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    set_allowed_folders({music_.string()});
  }

  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // A request for `target` with a valid Host and `extra` header lines.
  std::string request(std::string_view method, const std::string& target, const std::string& extra = "") const {
    // The method goes in unchanged, so lower-case or unknown ones can be tried too. `extra` must
    // consist of whole lines ending in CRLF, as the CRLF added last closes the head.
    return std::string(method) + " " + target + " HTTP/1.1\r\n" + host_line() + extra + "\r\n";
  }

  std::string send(const std::string& bytes) const { return testing::media::exchange(port_, bytes); }
  // Sends and then ends the sending side, as a client that has said all.
  std::string send_and_close(const std::string& bytes) const { return testing::media::exchange(port_, bytes, true); }
  // For tests that look at single parts of an answer. Those that compare every byte use send
  // directly.
  Answer get(const std::string& target, const std::string& extra = "") const {
    return parse_answer(send(request("GET", target, extra)));
  }

  std::string flac_target() const { return track_target(music_ / "x.flac"); }

  fs::path music_;
  std::string flac_bytes_;
  uint16_t port_ = 0;
};

// The text serves as both reason phrase and body, and the length follows from it: "Forbidden"
// gives 9. The origin line makes this fit only listeners started with the page's limits, and a 416
// has a different shape altogether.
std::string error_answer(int code, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(code) + " " + text +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nAccess-Control-Allow-Origin: solvaret://localhost\r\nConnection: close\r\n\r\n" + text;
}

// The server ignores SIGPIPE in the whole process; programs it starts (FFmpeg
// and the disk tools) must still die of it when their reader goes away.
TEST_F(MediaServerTest, ChildProcessesGetTheDefaultSigpipe) {
  auto ignored_mask = [](const std::string& status) {
    // "SigIgn:" is 7 characters long and is followed by a hexadecimal mask. If the line is
    // missing, the result has all bits set, so the check on the child fails instead of passing by
    // accident.
    const std::size_t at = status.find("SigIgn:");
    EXPECT_NE(at, std::string::npos) << status;
    return at == std::string::npos ? ~0ULL : std::strtoull(status.c_str() + at + 7, nullptr, 16);
  };
  // Signal n sits at bit n - 1 of the mask. With SIGPIPE as 13 on Linux that is bit 12, or 0x1000.
  const unsigned long long pipe_bit = 1ULL << (SIGPIPE - 1);
  // The second half of the test means something only if the parent really ignores the signal,
  // because an ignored signal stays ignored across exec unless it is reset.
  ASSERT_NE(ignored_mask(testing::read_file("/proc/self/status")) & pipe_bit, 0U);

  process::Options options;
  options.stdout_mode = process::Stream::Capture;
  // /proc/self is resolved by the process that reads it, so cat reports its own mask and not that
  // of the test.
  auto child = process::run({"cat", "/proc/self/status"}, options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->status.success()) << child->status.text();
  EXPECT_EQ(ignored_mask(child->stdout_bytes) & pipe_bit, 0U);
}

TEST_F(MediaServerTest, SuffixRangeAnswerIsExactToTheByte) {
  const std::string answer = send(request("GET", flac_target(), "Range: bytes=-500\r\n"));
  EXPECT_EQ(answer,
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Type: audio/flac\r\n"
            "Content-Length: 500\r\n"
            "Content-Range: bytes 500-999/1000\r\n"
            "Accept-Ranges: bytes\r\n"
            "Access-Control-Allow-Origin: solvaret://localhost\r\n"
            "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n"
            "Connection: close\r\n"
            "\r\n" +
                flac_bytes_.substr(500));
}

TEST_F(MediaServerTest, Framing) {
  // GET and HEAD share this head down to the length of 1000; only the body differs.
  const std::string whole_head =
      "HTTP/1.1 200 OK\r\nContent-Type: audio/flac\r\nContent-Length: 1000\r\nAccept-Ranges: bytes\r\n"
      "Access-Control-Allow-Origin: solvaret://localhost\r\n"
      "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\nConnection: close\r\n\r\n";
  // A 204 has no body, so there is no Content-Type or Content-Length line to expect.
  const std::string preflight =
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: solvaret://localhost\r\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Range\r\n"
      "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n";
  struct Row {
    std::string name;
    std::string request;
    std::string answer;
  };
  // An empty answer stands for a connection closed without a reply, which is what an unreadable
  // request line gets. "/" leaves an empty path and is a 400, while "//" leaves the path "/" and
  // is a 404. Bare LF line ends and a missing version are accepted. The row for HEAD of a range
  // takes its expectation from live GET answers, so requests already run while this table is being
  // built.
  const Row rows[] = {
      {"OPTIONS, any target, no Host", "OPTIONS /../../etc/passwd HTTP/1.1\r\n\r\n", preflight},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n\r\n", preflight},
      {"lower-case get", request("get", "/x"), error_answer(405, "Method Not Allowed")},
      {"POST with a body", "POST /x HTTP/1.1\r\n" + host_line() + "Content-Length: 10\r\n\r\n0123456789",
       error_answer(405, "Method Not Allowed")},
      {"request line alone", "GET\r\n\r\n", ""},
      {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", ""},
      {"invalid UTF-8 request line", "GET /\xFF HTTP/1.1\r\n" + host_line() + "\r\n", ""},
      {"GET /", request("GET", "/"), error_answer(400, "No path")},
      {"GET //", request("GET", "//"), error_answer(404, "Not Found")},
      {"no version, LF only", "GET " + flac_target() + "\n" + host_line() + "\n", whole_head + flac_bytes_},
      {"HEAD of a file", request("HEAD", flac_target()), whole_head},
      {"HEAD of a missing file", request("HEAD", "/nope.flac"), error_answer(404, "Not Found")},
      {"HEAD of a range", request("HEAD", flac_target(), "Range: bytes=0-1\r\n"),
       parse_answer(send(request("GET", flac_target(), "Range: bytes=0-1\r\n"))).status_line + "\r\n" +
           parse_answer(send(request("GET", flac_target(), "Range: bytes=0-1\r\n"))).head + "\r\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(send(row.request), row.answer) << row.name;
  // Dropping the last two characters cuts the CRLF off the Host line, so the head ends with the
  // client's end of sending. The answer is 400 and not 403, which shows that the unfinished Host
  // line was still read and accepted.
  EXPECT_EQ(send_and_close("GET / HTTP/1.1\r\n" + host_line().substr(0, host_line().size() - 2)),
            error_answer(400, "No path"));
  // With no complete request line before the end there is nothing to answer, and the connection
  // just closes.
  EXPECT_EQ(send_and_close("GET"), "");
  EXPECT_EQ(send_and_close(""), "");
}

TEST_F(MediaServerTest, RangeTable) {
  struct Row {
    std::string headers;
    std::string status;
    std::string content_range;  // "" when the answer has none
    std::string body;
  };
  const std::string unsatisfiable = "bytes */1000";
  // Header names match in any case, but a space before the colon makes it another header, so the
  // whole file is sent. Of two Range lines the last one decides, even if it is the invalid one. An
  // empty value is a range that cannot be met (416), unlike a missing header, which gives 200.
  const Row rows[] = {
      {"", "HTTP/1.1 200 OK", "", flac_bytes_},
      {"Range: bytes=0-\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-999/1000", flac_bytes_},
      {"Range: bytes=-500\r\n", "HTTP/1.1 206 Partial Content", "bytes 500-999/1000", flac_bytes_.substr(500)},
      {"Range: bytes=900-5000\r\n", "HTTP/1.1 206 Partial Content", "bytes 900-999/1000", flac_bytes_.substr(900)},
      {"Range: bytes=10-19\r\n", "HTTP/1.1 206 Partial Content", "bytes 10-19/1000", flac_bytes_.substr(10, 10)},
      {"Range:bytes=0-1\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-1/1000", flac_bytes_.substr(0, 2)},
      {"RANGE: bytes=0-1\r\n", "HTTP/1.1 206 Partial Content", "bytes 0-1/1000", flac_bytes_.substr(0, 2)},
      {"Range : bytes=0-1\r\n", "HTTP/1.1 200 OK", "", flac_bytes_},
      {"Range: bytes=0-1\r\nRange: bytes=5-6\r\n", "HTTP/1.1 206 Partial Content", "bytes 5-6/1000",
       flac_bytes_.substr(5, 2)},
      {"Range: bytes=0-1\r\nRange: bytes=-0\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: bytes=1000-\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: bytes=-0\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: bytes=-1001\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: bytes=5-2\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: bytes=0-1,4-5\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: Bytes=0-1\r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
      {"Range: \r\n", "HTTP/1.1 416 Range Not Satisfiable", unsatisfiable, ""},
  };
  for (const auto& row : rows) {
    const std::string raw = send(request("GET", flac_target(), row.headers));
    const Answer answer = parse_answer(raw);
    EXPECT_EQ(answer.status_line, row.status) << row.headers;
    EXPECT_EQ(answer.body, row.body) << row.headers;
    if (row.status.find("416") != std::string::npos) {
      // Only Content-Range and Connection: no CORS, no length, no body.
      EXPECT_EQ(raw, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: " + row.content_range +
                         "\r\nConnection: close\r\n\r\n")
          << row.headers;
    } else if (!row.content_range.empty()) {
      // The length must be that of the part and not of the file: for bytes 10-19 it is 10, while
      // Content-Range still names the full 1000.
      EXPECT_NE(answer.head.find("Content-Range: " + row.content_range + "\r\n"), std::string::npos) << row.headers;
      EXPECT_NE(answer.head.find("Content-Length: " + std::to_string(row.body.size()) + "\r\n"), std::string::npos);
    } else {
      // A full answer must not carry Content-Range, as a client could take it for a part.
      EXPECT_EQ(answer.head.find("Content-Range: "), std::string::npos) << row.headers;
    }
  }

  // An empty file can be fetched whole, but no byte position exists in it, so even "bytes=0-" gets
  // a 416 with a size of 0.
  testing::write_file(music_ / "empty.flac", "");
  const std::string empty = track_target(music_ / "empty.flac");
  const Answer whole = get(empty);
  EXPECT_EQ(whole.status_line, "HTTP/1.1 200 OK");
  EXPECT_NE(whole.head.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(send(request("GET", empty, "Range: bytes=0-\r\n")),
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */0\r\nConnection: close\r\n\r\n");
}

TEST_F(MediaServerTest, HostHeaderGuardsAgainstRebinding) {
  const std::string port = std::to_string(port_);
  // Built without a Host line, unlike request(), so that each row alone decides which Host lines
  // are sent.
  const std::string line = "GET " + flac_target() + " HTTP/1.1\r\n";
  struct Row {
    std::string headers;
    bool allowed;
  };
  const Row rows[] = {
      {"", false},
      {"Host: 127.0.0.1:1\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: evil.test:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.test\r\n", false},
      {"Host: 127.0.0.1.evil.test:" + port + "\r\n", false},
      {"Host: [::1]:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"host:LocalHost:" + port + " \r\n", true},
      {"HOST:   127.0.0.1:" + port + "\r\n", true},
  };
  for (const auto& row : rows) {
    const std::string answer = send(line + row.headers + "\r\n");
    if (row.allowed) {
      EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.1 200 OK") << row.headers;
    } else {
      // Comparing the whole answer also proves that nothing of the track follows the refusal.
      EXPECT_EQ(answer, error_answer(403, "Forbidden")) << row.headers;
    }
  }
  // The method is checked first; OPTIONS needs no Host at all.
  EXPECT_EQ(send("POST /x HTTP/1.1\r\n\r\n"), error_answer(405, "Method Not Allowed"));
}

// Another web page the user has open must not read the library across
// origins, even with the right Host; the app's page and plain loads (no
// Origin header) are served.
TEST_F(MediaServerTest, OnlyThePageOriginReadsAcrossOrigins) {
  const fs::path cache = album_art::get_art_cache_dir();
  // A real file in the art cache, so that the art rows differ by their Origin alone and not by a
  // missing image.
  testing::write_file(cache / "12_300.jpg", "jpeg");
  const std::string page = "Origin: " + std::string(testing::media::kPageOrigin) + "\r\n";
  const std::string preflight =
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: solvaret://localhost\r\n"
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\nAccess-Control-Allow-Headers: Range\r\n"
      "Access-Control-Max-Age: 86400\r\nConnection: close\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string refused = error_answer(403, "Forbidden");
  struct Row {
    std::string name;
    std::string request;
    std::string expected;  // the whole answer, or its status line
  };
  // The origin is compared whole, so one that only begins with the page's origin is refused. One
  // foreign Origin line is enough to refuse, whether it comes before or after the page's. An empty
  // Origin still counts as present. OPTIONS needs no Host, but a foreign Origin stops it too.
  const Row rows[] = {
      {"track, no Origin", request("GET", flac_target()), ok},
      {"track, the page", request("GET", flac_target(), page), ok},
      {"art, the page", request("GET", "/art/12_300.jpg", page), ok},
      {"preflight, the page", "OPTIONS /x HTTP/1.1\r\n" + page + "\r\n", preflight},
      {"preflight, no Origin", "OPTIONS /x HTTP/1.1\r\n\r\n", preflight},
      {"track, a web site", request("GET", flac_target(), "Origin: https://evil.example\r\n"), refused},
      {"art, a web site", request("GET", "/art/12_300.jpg", "Origin: http://evil.example:8080\r\n"), refused},
      {"HEAD, a web site", request("HEAD", flac_target(), "Origin: https://evil.example\r\n"), refused},
      {"preflight, a web site", "OPTIONS /x HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", refused},
      {"opaque origin", request("GET", flac_target(), "Origin: null\r\n"), refused},
      {"the server's own address",
       request("GET", flac_target(), "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n"), refused},
      {"page origin as a prefix", request("GET", flac_target(), "Origin: solvaret://localhost.evil.example\r\n"),
       refused},
      {"empty Origin", request("GET", flac_target(), "Origin:\r\n"), refused},
      {"the page, then a web site", request("GET", flac_target(), page + "Origin: https://evil.example\r\n"), refused},
      {"a web site, then the page", request("GET", flac_target(), "Origin: https://evil.example\r\n" + page), refused},
      {"lower-case header name", request("GET", flac_target(), "origin: https://evil.example\r\n"), refused},
  };
  for (const auto& row : rows) {
    const std::string answer = send(row.request);
    // An expectation that contains a CRLF is a whole answer; one without is only a status line.
    // The comparison adapts to the kind the row holds.
    const std::string got = row.expected.find("\r\n") == std::string::npos ? parse_answer(answer).status_line : answer;
    EXPECT_EQ(got, row.expected) << row.name;
  }
  // The rows for served tracks check just the status line, so the header that lets the page read
  // the answer is checked here.
  EXPECT_NE(send(request("GET", flac_target(), page)).find("\r\nAccess-Control-Allow-Origin: solvaret://localhost\r\n"),
            std::string::npos);
}

// Without a page (the headless tool) no Origin is served and no answer
// grants any origin.
TEST_F(MediaServerTest, NoPageOriginGrantsNoOrigin) {
  // A second listener beside the fixture's, started with the default limits. It serves the same
  // track, since the folder list is shared by the listeners and not kept per port.
  auto headless = start();
  ASSERT_TRUE(headless) << headless.error();
  // The Host line is spelled out because host_line() names the fixture's port, which this listener
  // would refuse.
  const std::string line = "GET " + flac_target() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*headless) +
                           "\r\n";
  const Answer plain = parse_answer(testing::media::exchange(*headless, line + "\r\n"));
  EXPECT_EQ(plain.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(plain.head.find("Access-Control-Allow-Origin"), std::string::npos) << plain.head;
  // error_answer does not fit here because it includes the origin line that must be absent.
  EXPECT_EQ(testing::media::exchange(*headless, line + "Origin: solvaret://localhost\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
            "Forbidden");
}

TEST_F(MediaServerTest, FolderListFollowsTheDatabase) {
  auto opened = db::Database::open_at(root() / "library.db");
  ASSERT_TRUE(opened) << opened.error();
  // The database is moved in only after the check above, since `opened` holds none if opening
  // failed.
  Guarded<db::Database> database(lock_rank::kDatabase, std::move(*opened));
  testing::write_file(root() / "Other" / "y.mp3", "ID3");
  const std::string other = track_target(root() / "Other" / "y.mp3");

  // As the folder commands do it: the database lock held, then the list.
  auto refresh = [&](auto change) {
    // The guard lives until the lambda returns, so the lock covers both the change and the reading
    // of the list, and is free again before any request is sent.
    auto guard = database.lock();
    ASSERT_TRUE(guard);
    change(**guard);
    ASSERT_TRUE(set_allowed_folders_from(**guard));
  };
  // The new database has no folders yet, and its empty list replaces the one from SetUp rather
  // than adding to it.
  refresh([](db::Database&) {});
  EXPECT_TRUE(allowed_folders().empty());
  EXPECT_EQ(get(flac_target()).status_line, "HTTP/1.1 403 Forbidden");
  // A missing file is a 404 even when no folder is allowed, so the file is looked for before the
  // folder list decides.
  EXPECT_EQ(get(track_target(music_ / "missing.flac")).status_line, "HTTP/1.1 404 Not Found");

  refresh([&](db::Database& db) { ASSERT_TRUE(db.add_music_folder(music_.string())); });
  EXPECT_EQ(get(flac_target()).status_line, "HTTP/1.1 200 OK");
  // Music/A and Other are separate folders under the same root, so allowing the first must not
  // open up the second.
  EXPECT_EQ(get(other).status_line, "HTTP/1.1 403 Forbidden");

  refresh([&](db::Database& db) { ASSERT_TRUE(db.add_music_folder((root() / "Other").string())); });
  EXPECT_EQ(get(other).status_line, "HTTP/1.1 200 OK");

  // The row is deleted directly through the connection. Only the removed folder may lose access;
  // the other stays served.
  refresh([&](db::Database& db) {
    ASSERT_TRUE(sqlite::execute(db.connection(), "DELETE FROM music_folders WHERE path = ?1", music_.string()));
  });
  EXPECT_EQ(get(flac_target()).status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(get(other).status_line, "HTTP/1.1 200 OK");
}

TEST_F(MediaServerTest, FailedFolderReadKeepsTheList) {
  auto opened = db::Database::open_at(root() / "library.db");
  ASSERT_TRUE(opened) << opened.error();
  // Without its table the folder query cannot succeed, which is the failure under test.
  ASSERT_TRUE(sqlite::execute(opened->connection(), "DROP TABLE music_folders"));
  EXPECT_FALSE(set_allowed_folders_from(*opened));
  // The list is still the one from SetUp. Had the failed read emptied it first, playback would
  // stop because of a passing database error.
  EXPECT_EQ(allowed_folders(), std::vector<std::string>{music_.string()});
  EXPECT_EQ(get(flac_target()).status_line, "HTTP/1.1 200 OK");
}

// A file that is there but cannot be opened for a reason other than its
// absence or a refusal is the server's failure (500), not a missing file.
// The opens fail through a listener's open seam, as permission bits do not
// refuse root; the fixture's own listener opens as usual.
TEST_F(MediaServerTest, OpenFailuresOtherThanMissingAreServerErrors) {
  const fs::path cache = album_art::get_art_cache_dir();
  testing::write_file(cache / "5_300.jpg", "jpeg");
  // The files really exist, so the errors in the answers can come only from the injected faults.
  for (const char* name : {"denied.flac", "no-descriptors.flac", "too-long.flac", "gone.flac"}) {
    testing::write_file(music_ / name, "x");
  }
  Limits faulty = testing::media::page_limits();
  // The hook returns the errno with which the open is to fail, or 0 to let it go ahead. It matches
  // on the last path component; for a path without a slash, rfind gives npos, and adding 1 wraps
  // to 0, which keeps the whole text.
  faulty.open_fault = [](const char* path) {
    const std::string_view name = std::string_view(path).substr(std::string_view(path).rfind('/') + 1);
    if (name == "denied.flac" || name == "5_300.jpg") return EACCES;
    if (name == "no-descriptors.flac") return EMFILE;
    if (name == "too-long.flac") return ENAMETOOLONG;
    if (name == "gone.flac") return ENOENT;
    return 0;
  };
  auto faulty_port = start(faulty);
  ASSERT_TRUE(faulty_port) << faulty_port.error();
  // send and host_line both read port_, so swapping it directs the requests and their Host lines
  // to the faulty listener. The old port is kept to be put back below.
  const uint16_t plain_port = std::exchange(port_, *faulty_port);
  struct Row {
    std::string target;
    std::string answer;
  };
  // EACCES and EMFILE say nothing about the file being absent, so they give 500, for tracks and
  // art alike. ENOENT and ENAMETOOLONG both mean that no such file can be found, and give 404.
  const Row rows[] = {
      {track_target(music_ / "denied.flac"), error_answer(500, "Internal Server Error")},
      {track_target(music_ / "no-descriptors.flac"), error_answer(500, "Internal Server Error")},
      {"/art/5_300.jpg", error_answer(500, "Internal Server Error")},
      {track_target(music_ / "too-long.flac"), error_answer(404, "Not Found")},
      {track_target(music_ / "gone.flac"), error_answer(404, "Not Found")},
  };
  for (const auto& row : rows) EXPECT_EQ(send(request("GET", row.target)), row.answer) << row.target;
  EXPECT_EQ(send(request("HEAD", track_target(music_ / "denied.flac"))), error_answer(500, "Internal Server Error"));
  // The hook returns 0 for this name, which shows that the faulty listener otherwise works as
  // usual.
  EXPECT_EQ(get(flac_target()).status_line, "HTTP/1.1 200 OK");
  port_ = plain_port;
  // The same file is served by the fixture's listener, so the fault belongs to one listener's
  // limits and not to the whole process.
  EXPECT_EQ(get(track_target(music_ / "denied.flac")).status_line, "HTTP/1.1 200 OK");

  // Where permission bits do refuse (not as root), the real refusal answers the same.
  if (::geteuid() != 0) {
    testing::write_file(music_ / "locked.flac", "x");
    fs::permissions(music_ / "locked.flac", fs::perms::none);
    EXPECT_EQ(send(request("GET", track_target(music_ / "locked.flac"))), error_answer(500, "Internal Server Error"));
  }
}

TEST_F(MediaServerTest, ArtRoute) {
  const fs::path cache = album_art::get_art_cache_dir();
  const std::string jpeg = pattern_bytes(3000, 7);
  testing::write_file(cache / "12_300.jpg", jpeg);
  testing::write_file(root() / "outside.jpg", "secret");
  // The name is a valid art name, but the link leads out of the cache, so it takes a check on
  // where the file really lies to refuse it.
  fs::create_symlink(root() / "outside.jpg", cache / "13.jpg");
  // Art has its own head: it may be cached for a day (86400 s) and offers no Accept-Ranges line.
  const std::string art_head =
      "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 3000\r\nAccess-Control-Allow-Origin: solvaret://localhost\r\n"
      "Cache-Control: public, max-age=86400\r\nConnection: close\r\n\r\n";

  EXPECT_EQ(send(request("GET", "/art/12_300.jpg")), art_head + jpeg);
  // A Range on art is ignored and the whole image is sent with a 200, in line with the head above.
  EXPECT_EQ(send(request("GET", "/art/12_300.jpg", "Range: bytes=0-9\r\n")), art_head + jpeg);
  EXPECT_EQ(send(request("HEAD", "/art/12_300.jpg")), art_head);
  EXPECT_EQ(send(request("GET", "/art%5C12_300.jpg")), art_head + jpeg);  // art\12_300.jpg
  EXPECT_EQ(send(request("GET", "/art/13.jpg")), error_answer(403, "Forbidden"));
  // This name and the next two pass the check on the form of art names and fail only because no
  // such file exists, hence 404 and not 400.
  EXPECT_EQ(send(request("GET", "/art/.jpg")), error_answer(404, "Not Found"));
  EXPECT_EQ(send(request("GET", "/art/_.jpg")), error_answer(404, "Not Found"));
  EXPECT_EQ(send(request("GET", "/art/artist_7.jpg")), error_answer(404, "Not Found"));
  // These fail on form alone: a missing number after "artist_", a second underscore, a wrong or
  // upper-case extension, letters, a NUL or a subfolder. "?v=1" is refused too, because a query is
  // not cut off and counts as part of the name.
  for (const char* bad : {"/art/artist_.jpg", "/art/12_300_1.jpg", "/art/12.png", "/art/12.JPG", "/art/x.jpg",
                          "/art/12_300.jpg?v=1", "/art/%00.jpg", "/art/12%00.jpg", "/art/sub%2F12.jpg"}) {
    EXPECT_EQ(send(request("GET", bad)), error_answer(400, "Invalid art filename")) << bad;
  }
  // This would fail the name check as well, yet the answer is 403 and not 400, so the test for
  // ".." segments comes before it.
  EXPECT_EQ(send(request("GET", "/art/..%2Flibrary.db")), error_answer(403, "Forbidden"));
}

}  // namespace
}  // namespace velquin::audio_server
