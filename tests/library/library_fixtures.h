#pragma once
// Library test helpers: a real library.db under a temp XDG_DATA_HOME, real
// audio copied from the ffmpeg-made corpus and retagged with TagLib, and
// small queries on the stored rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "library/db.h"
#include "support/audio_corpus.h"
#include "support/temp_env.h"

namespace velquin::testing {

struct Mp3Tags {
  std::string album = "Corpus Album";
  std::string title = "Corpus Tone";
  unsigned track = 7;
  // Pictures of the ID3v2 tag, in order (any bytes).
  std::vector<std::string> pictures;
};

inline Mp3Tags album_tags(std::string album, std::vector<std::string> pictures = {}) {
  Mp3Tags tags;
  tags.album = std::move(album);
  tags.pictures = std::move(pictures);
  return tags;
}

inline Mp3Tags track_tags(unsigned track, std::vector<std::string> pictures = {}) {
  Mp3Tags tags;
  tags.track = track;
  tags.pictures = std::move(pictures);
  return tags;
}

// A one-second MP3 from the corpus with its album, title and pictures set.
// The album artist stays "Corpus Album Artist".
inline void make_mp3(const std::filesystem::path& path, const Mp3Tags& tags = {}) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(corpus_file("tagged.mp3"), path, std::filesystem::copy_options::overwrite_existing);
  TagLib::MPEG::File file(path.c_str());
  ASSERT_TRUE(file.isValid()) << path;
  TagLib::ID3v2::Tag* tag = file.ID3v2Tag(true);
  tag->setAlbum(TagLib::String(tags.album, TagLib::String::UTF8));
  tag->setTitle(TagLib::String(tags.title, TagLib::String::UTF8));
  tag->setTrack(tags.track);
  for (const auto& picture : tags.pictures) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setMimeType("image/jpeg");
    frame->setPicture(TagLib::ByteVector(picture.data(), static_cast<unsigned int>(picture.size())));
    tag->addFrame(frame);
  }
  ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2)) << path;
}

// The fixture: a canonical temp base folder (for paths the scanner stores
// canonical) and the library database opened under XDG_DATA_HOME.
class LibraryTest : public TempEnvTest {
 public:
  void SetUp() override {
    TempEnvTest::SetUp();
    base_ = std::filesystem::canonical(root());
    open_database();
  }

  void open_database() {
    auto database = db::Database::open();
    ASSERT_TRUE(database.has_value()) << database.error();
    db_.emplace(std::move(*database));
  }

  const std::filesystem::path& base() const { return base_; }
  db::Database& db() { return *db_; }
  sqlite::Connection& sql() { return db_->connection(); }

  std::filesystem::path folder(const std::string& relative) {
    const auto path = base_ / relative;
    std::filesystem::create_directories(path);
    return path;
  }

  void add_folder(const std::filesystem::path& path) {
    auto added = db_->add_music_folder(path.native());
    ASSERT_TRUE(added.has_value()) << added.error();
  }

  void exec(const std::string& statements) {
    auto done = sql().exec(statements);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << statements;
  }

  int64_t count(const std::string& query) {
    auto value = sqlite::query_value<int64_t>(sql(), query);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or(-1);
  }

  std::set<std::string> track_paths() {
    std::set<std::string> paths;
    auto statement = sql().prepare("SELECT path FROM tracks");
    EXPECT_TRUE(statement.has_value());
    while (statement && statement->step().value_or(false)) paths.insert(statement->read_text(0).value_or("?"));
    return paths;
  }

  std::optional<models::Album> album_named(const std::string& name) {
    auto albums = db_->get_album_list();
    EXPECT_TRUE(albums.has_value());
    for (const auto& album : albums.value_or(std::vector<models::Album>{})) {
      if (album.name == name) return album;
    }
    return std::nullopt;
  }

  std::filesystem::path art_cache() const { return data_home() / "velquin" / "art_cache"; }

  std::filesystem::path cached_file(int64_t album_id, const std::string& suffix = "") const {
    return art_cache() / (std::to_string(album_id) + suffix + ".jpg");
  }

  std::filesystem::path base_;
  std::optional<db::Database> db_;
};

// The inode of a file (0 when missing): a file replaced by the cache gets a
// new one.
inline ino_t inode_of(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace velquin::testing
