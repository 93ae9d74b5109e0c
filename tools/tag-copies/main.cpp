// tag-copies: makes tagged audio files from a few untagged ones, for the
// benchmark libraries. Reads one file per line on standard input, fields
// separated by tabs:
//   <source> <destination> <title> <artist> <album> <album artist> <track>
//   <year> <genre> <picture file or empty>
// copies the source to the destination (folders made as needed) and writes
// the tags with TagLib; a picture is embedded as the front cover (MP3, FLAC
// and M4A only). A line of only <source> <destination> is a plain copy. Prints the number of files written; exits 1 on the first
// failure.
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Copy {
  std::string source, destination, title, artist, album, album_artist;
  unsigned track = 0, year = 0;
  std::string genre, picture;
};

bool parse(const std::string& line, Copy& copy) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  if (fields.size() == 2) {
    copy = Copy{};
    copy.source = fields[0];
    copy.destination = fields[1];
    return true;
  }
  if (fields.size() == 9) fields.emplace_back();
  if (fields.size() != 10) return false;
  copy = Copy{fields[0],
              fields[1],
              fields[2],
              fields[3],
              fields[4],
              fields[5],
              static_cast<unsigned>(std::stoul(fields[6])),
              static_cast<unsigned>(std::stoul(fields[7])),
              fields[8],
              fields[9]};
  return true;
}

TagLib::String text(const std::string& value) { return TagLib::String(value, TagLib::String::UTF8); }

bool embed_picture(const Copy& copy, const TagLib::ByteVector& bytes) {
  const std::string extension = fs::path(copy.destination).extension().string();
  if (extension == ".mp3") {
    TagLib::MPEG::File file(copy.destination.c_str());
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
    frame->setMimeType("image/jpeg");
    frame->setPicture(bytes);
    file.ID3v2Tag(true)->addFrame(frame);
    return file.save(TagLib::MPEG::File::ID3v2);
  }
  if (extension == ".flac") {
    TagLib::FLAC::File file(copy.destination.c_str());
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/jpeg");
    picture->setData(bytes);
    file.addPicture(picture);
    return file.save();
  }
  if (extension == ".m4a") {
    TagLib::MP4::File file(copy.destination.c_str());
    TagLib::MP4::CoverArtList covers;
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes));
    file.tag()->setItem("covr", covers);
    return file.save();
  }
  return false;
}

bool make_copy(const Copy& copy) {
  std::error_code error;
  fs::create_directories(fs::path(copy.destination).parent_path(), error);
  if (error || !fs::copy_file(copy.source, copy.destination, fs::copy_options::overwrite_existing, error)) {
    return false;
  }
  if (copy.title.empty()) return true;  // a plain copy
  {
    TagLib::FileRef file(copy.destination.c_str(), false);
    if (file.isNull() || file.tag() == nullptr) return false;
    TagLib::Tag* tag = file.tag();
    tag->setTitle(text(copy.title));
    tag->setArtist(text(copy.artist));
    tag->setAlbum(text(copy.album));
    tag->setTrack(copy.track);
    tag->setYear(copy.year);
    tag->setGenre(text(copy.genre));
    TagLib::PropertyMap properties = file.file()->properties();
    properties.replace("ALBUMARTIST", TagLib::StringList(text(copy.album_artist)));
    file.file()->setProperties(properties);
    if (!file.save()) return false;
  }
  if (copy.picture.empty()) return true;
  std::ifstream in(copy.picture, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  return embed_picture(copy, TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
}

}  // namespace

int main() {
  std::string line;
  unsigned written = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Copy copy;
    if (!parse(line, copy) || !make_copy(copy)) {
      std::fprintf(stderr, "tag-copies: cannot make: %s\n", line.c_str());
      return 1;
    }
    ++written;
  }
  std::printf("%u\n", written);
  return 0;
}
