#pragma once
// A read-only TagLib stream over one audio file that reads it in large
// blocks with pread and keeps the last few blocks. TagLib's own FileStream
// goes through stdio and asks the kernel for nearly every small read and
// every seek (around thirty system calls for a small file); a library scan
// reads thousands of files, and for small files those calls cost more than
// the parsing. The bytes TagLib sees are the same either way.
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

  std::string path_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t position_ = 0;
  uint64_t uses_ = 0;
  std::array<Block, kKeptBlocks> blocks_;
};

}  // namespace velquin::tag_io
