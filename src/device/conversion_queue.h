#pragma once
// Conversions started ahead of their turn, so that a run that converts keeps
// every core busy while it still places its files one by one in order.
//
// A run (a sync or a transfer job) hands the queue the conversions it will
// need; a pool of helper threads runs FFmpeg for them, each into its own
// temporary file on the local disk, and the run takes each result when it
// reaches that item. A conversion finished early waits for its turn; one
// that failed gives its error at its turn. Nothing here touches the player
// or the database: delivery, rows and events stay with the run.
//
// Bounds: at most `threads` FFmpegs run at once, and at most twice that many
// conversions are started and not yet taken, so no more than 2 x threads
// temporary files wait on the disk. The job's cancel flag ends every running
// FFmpeg at once; dropping the queue ends the rest and removes every file.
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/task_pool.h"
#include "device/transcode.h"

namespace velquin::conversion_queue {

// The setting: how many conversions a run keeps going at once.
inline constexpr std::string_view kThreadsVariable = "VELQUIN_CONVERT_THREADS";
inline constexpr unsigned kMaxThreads = 64;

// A whole number from 1 to kMaxThreads, or none.
std::optional<unsigned> parse_threads(std::string_view text);

// The setting's value when it holds such a number, else the machine's cores.
// With 1 every conversion runs at its own turn, one after the other.
unsigned configured_threads();

using Converted = sync::transcode::Converted;

// One conversion's work. `dropped` reads true once the queue gives it up;
// the work hands it to FFmpeg's run beside the job's cancel flag.
using Convert = std::function<Result<Converted>(const std::atomic<bool>* dropped)>;

class ConversionQueue {
 public:
  // threads >= 1. `cancel` is the job's flag: once set, conversions not yet
  // begun answer kCancelled without starting FFmpeg.
  ConversionQueue(unsigned threads, const std::atomic<bool>* cancel);
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;
  // Drops every conversion still held and waits for the pool.
  ~ConversionQueue();

  // Whether another conversion may start.
  bool has_room() const { return held_.size() < capacity_; }
  // Starts the conversion of item `key` (its position in the run).
  void start(std::size_t key, Convert convert);
  bool holds(std::size_t key) const { return held_.contains(key); }
  // Waits for item `key`'s conversion and hands its answer over.
  Result<Converted> take(std::size_t key);
  // Gives item `key`'s conversion up: FFmpeg ended, its file removed.
  void drop(std::size_t key);
  // Gives every held conversion up and waits until all have ended.
  void drop_all();

 private:
  struct Held {
    std::shared_ptr<std::atomic<bool>> dropped;
    std::future<Result<Converted>> answer;
  };

  const std::atomic<bool>* cancel_;
  std::size_t capacity_;
  std::map<std::size_t, Held> held_;
  task_pool::TaskPool pool_;
};

}  // namespace velquin::conversion_queue
