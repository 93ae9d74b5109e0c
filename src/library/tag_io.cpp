#include "library/tag_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace velquin::tag_io {
namespace {

// Block buffers of streams already closed on this thread, reused so that a
// scan does not allocate and free them for every file.
std::vector<std::unique_ptr<char[]>>& spare_buffers() {
  thread_local std::vector<std::unique_ptr<char[]>> spare;
  return spare;
}

std::atomic<uint64_t> bytes_read_by_streams{0};

}  // namespace

uint64_t ReadStream::total_bytes_read() { return bytes_read_by_streams.load(std::memory_order_relaxed); }

ReadStream::ReadStream(const std::filesystem::path& path) : path_(path.native()) {
  auto& spare = spare_buffers();
  for (Block& slot : blocks_) {
    if (spare.empty()) break;
    slot.data = std::move(spare.back());
    spare.pop_back();
  }
  // O_NONBLOCK: a FIFO named like an audio file must not hang the reader;
  // it has no effect on regular files.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return;
  struct stat info{};
  if (::fstat(fd_, &info) == 0 && info.st_size > 0) size_ = static_cast<int64_t>(info.st_size);
  tail_begin_ = size_ - kSearchWindowBytes;
}

ReadStream::~ReadStream() {
  if (fd_ >= 0) ::close(fd_);
  auto& spare = spare_buffers();
  for (Block& slot : blocks_) {
    if (spare.size() < kKeptBlocks && slot.data) spare.push_back(std::move(slot.data));
  }
}

TagLib::FileName ReadStream::name() const { return path_.c_str(); }

TagLib::ByteVector ReadStream::readBlock(unsigned long length) {
  if (fd_ < 0 || length == 0 || position_ >= size_ || !may_read(length)) return TagLib::ByteVector();
  const auto wanted = static_cast<std::size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(size_ - position_)));
  TagLib::ByteVector bytes(static_cast<unsigned int>(wanted), '\0');
  const std::size_t got = read_at(position_, bytes.data(), wanted);
  if (got < wanted) bytes.resize(static_cast<unsigned int>(got));
  if (length > kSearchReadBytes) widen_search_windows(position_, position_ + static_cast<int64_t>(got));
  position_ += static_cast<int64_t>(got);
  return bytes;
}

bool ReadStream::ends_in_zeros() {
  if (fd_ < 0 || size_ == 0) return false;
  const auto length = static_cast<std::size_t>(std::min<int64_t>(size_, kBlockBytes));
  std::string tail(length, '\0');
  if (read_at(size_ - static_cast<int64_t>(length), tail.data(), length) != length) return false;
  return std::all_of(tail.begin(), tail.end(), [](char c) { return c == 0; });
}

bool ReadStream::may_read(unsigned long length) const {
  return length != kSearchReadBytes || position_ < head_end_ || position_ >= tail_begin_;
}

void ReadStream::widen_search_windows(int64_t start, int64_t end) {
  // An ID3v2 tag or a FLAC picture at the start, an APE tag at the end: the
  // frames a search looks for begin behind (or before) it.
  if (start < head_end_) head_end_ = std::max(head_end_, end + kSearchWindowBytes);
  if (end > tail_begin_) tail_begin_ = std::min(tail_begin_, start - kSearchWindowBytes);
}

std::size_t ReadStream::read_at(int64_t offset, char* out, std::size_t length) {
  // A read larger than the kept blocks (a big embedded picture) goes
  // straight to the file instead of pushing out the blocks around it.
  if (length > kBlockBytes * (kKeptBlocks / 2)) return read_direct(offset, out, length);
  std::size_t done = 0;
  while (done < length) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t index = at / static_cast<int64_t>(kBlockBytes);
    const Block* kept = block(index);
    if (kept == nullptr) break;
    const auto within = static_cast<std::size_t>(at - index * static_cast<int64_t>(kBlockBytes));
    if (within >= kept->size) break;  // past what the file holds
    const std::size_t n = std::min(length - done, kept->size - within);
    std::memcpy(out + done, kept->data.get() + within, n);
    done += n;
    if (kept->size < kBlockBytes) break;  // the file's last block
  }
  return done;
}

std::size_t ReadStream::read_direct(int64_t offset, char* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file, or an error: TagLib gets what was read
    done += static_cast<std::size_t>(got);
  }
  bytes_read_by_streams.fetch_add(done, std::memory_order_relaxed);
  return done;
}

const ReadStream::Block* ReadStream::block(int64_t index) {
  ++uses_;
  Block* oldest = &blocks_.front();
  for (Block& slot : blocks_) {
    if (slot.index == index) {
      slot.last_use = uses_;
      return &slot;
    }
    if (slot.index == -1 || (oldest->index != -1 && slot.last_use < oldest->last_use)) oldest = &slot;
  }
  const int64_t offset = index * static_cast<int64_t>(kBlockBytes);
  const auto wanted = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(kBlockBytes), size_ - offset));
  if (!oldest->data) oldest->data = std::make_unique_for_overwrite<char[]>(kBlockBytes);
  const std::size_t got = read_direct(offset, oldest->data.get(), wanted);
  oldest->size = got;
  if (got < wanted) {
    // The file shrank or failed to read: what was read is handed out this
    // once (the caller stops at a short block) and read again next time.
    oldest->index = -1;
    return got == 0 ? nullptr : oldest;
  }
  oldest->index = index;
  oldest->last_use = uses_;
  return oldest;
}

// Writing is never asked of this stream: TagLib writes only when the stream
// says it is writable.
void ReadStream::writeBlock(const TagLib::ByteVector&) {}
void ReadStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long) {}
void ReadStream::removeBlock(unsigned long, unsigned long) {}
void ReadStream::truncate(long) {}
bool ReadStream::readOnly() const { return true; }

bool ReadStream::isOpen() const { return fd_ >= 0; }

void ReadStream::seek(long offset, Position position) {
  int64_t base = 0;
  if (position == Current) base = position_;
  if (position == End) base = size_;
  const int64_t target = base + offset;
  // As with fseek: a position before the start is refused and nothing moves;
  // one past the end is allowed and reads nothing.
  if (target >= 0) position_ = target;
}

long ReadStream::tell() const { return static_cast<long>(position_); }

long ReadStream::length() { return fd_ >= 0 ? static_cast<long>(size_) : 0; }

}  // namespace velquin::tag_io
