#pragma once
// A read-only TagLib stream over one audio file that reads it in large
// blocks with pread and keeps the last few blocks. TagLib's own FileStream
// goes through stdio and asks the kernel for nearly every small read and
// every seek (around thirty system calls for a small file); a library scan
// reads thousands of files, and for small files those calls cost more than
// the parsing. The bytes TagLib sees are the same either way.
//
// One difference is on purpose: TagLib searches a file for a frame or a
// marker (the first MPEG frame, "fLaC", "MAC ", the last "OggS") by reading
// one buffer after another until it finds one or the file ends. In a
// zero-filled, preallocated or sparse file that reads everything: minutes for
// a few hundred megabytes, forever for a sparse 100 GiB file, while the scan
// holds the library. So the stream answers such search reads only within a
// window at the file's start and one at its end, each reaching a fixed
// distance beyond the tags there; past that a search finds the end of the
// data, as it would in a file that ends there. Tags, frame headers and every
// other read are answered wherever they are, so a real file, however long,
// reads as before: its tags lie inside the windows and its first and last
// frames sit just beyond them.
#include <taglib/tiostream.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velquin::tag_io {

class ReadStream final : public TagLib::IOStream {
 public:
  // Opens the file read-only. A file that cannot be opened gives a stream
  // that is not open, which TagLib's file classes report as not valid.
  explicit ReadStream(const std::filesystem::path& path);
  ~ReadStream() override;

  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;

  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override;
  bool isOpen() const override;
  void seek(long offset, Position position = Beginning) override;
  long tell() const override;
  long length() override;
  void truncate(long length) override;

  // Block size and how many blocks are kept: TagLib reads the start of a
  // file, its end and a few places after the tags.
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kKeptBlocks = 4;

  // TagLib's searches read exactly this many bytes at a time (its
  // File::bufferSize(), which it keeps to itself).
  static constexpr unsigned long kSearchReadBytes = 1024;
  // How far a search may reach beyond the tags at either end of the file.
  static constexpr int64_t kSearchWindowBytes = 1024 * 1024;

  // Whether the file's last kBlockBytes (or all of a shorter file) are zero
  // bytes: the end of a preallocated or partly written file, never of a real
  // audio file, which ends in frames or a tag.
  bool ends_in_zeros();

  // Bytes read from files by every stream of this process so far: what a
  // read of one file cost, taken as the difference around it.
  static uint64_t total_bytes_read();

 private:
  struct Block {
    int64_t index = -1;  // -1: empty slot
    uint64_t last_use = 0;
    std::unique_ptr<char[]> data;  // kBlockBytes, allocated when first used
    std::size_t size = 0;          // below kBlockBytes only for the file's last block
  };

  // The block holding file offset index * kBlockBytes, read when not kept;
  // null when it cannot be read.
  const Block* block(int64_t index);
  // Reads up to `length` bytes at `offset` into `out`; answers how many.
  std::size_t read_at(int64_t offset, char* out, std::size_t length);
  std::size_t read_direct(int64_t offset, char* out, std::size_t length);
  // Whether a read of `length` bytes at the position is answered.
  bool may_read(unsigned long length) const;
  // A tag body just read moves the search window at its end of the file.
  void widen_search_windows(int64_t start, int64_t end);

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
  uint64_t uses_ = 0;
  // Search reads are answered below head_end_ and from tail_begin_ on.
  int64_t head_end_ = kSearchWindowBytes;
  int64_t tail_begin_ = 0;
  std::array<Block, kKeptBlocks> blocks_;
};

}  // namespace velquin::tag_io
