#include "device/conversion_queue.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

namespace velquin::conversion_queue {

namespace {

// Waits for a conversion given up and removes its file here, before the
// caller goes on: the answer is moved out of the shared state, which the
// pool's thread may still hold for a moment.
void discard(std::future<Result<Converted>>& answer) {
  try {
    Result<Converted> ended = answer.get();
  } catch (...) {
    // A conversion that failed by throwing has no file to remove.
  }
}

}  // namespace

std::optional<unsigned> parse_threads(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxThreads) {
    return std::nullopt;
  }
  return value;
}

unsigned configured_threads() {
  if (const char* text = std::getenv(std::string(kThreadsVariable).c_str())) {
    if (auto threads = parse_threads(text)) return *threads;
  }
  // FFmpeg's audio encoders use one core each: one conversion per core.
  return task_pool::cores(kMaxThreads);
}

ConversionQueue::ConversionQueue(unsigned threads, const std::atomic<bool>* cancel)
    : cancel_(cancel), capacity_(2 * static_cast<std::size_t>(std::max(threads, 1u))), pool_(std::max(threads, 1u)) {}

ConversionQueue::~ConversionQueue() { drop_all(); }

void ConversionQueue::start(std::size_t key, Convert convert) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  const std::atomic<bool>* cancel = cancel_;
  auto answer = pool_.submit([convert = std::move(convert), dropped, cancel]() -> Result<Converted> {
    if ((cancel != nullptr && cancel->load()) || dropped->load()) {
      return Err(std::string(sync::transcode::kCancelled));
    }
    return convert(dropped.get());
  });
  held_[key] = Held{std::move(dropped), std::move(answer)};
}

Result<Converted> ConversionQueue::take(std::size_t key) {
  auto found = held_.find(key);
  if (found == held_.end()) return Err(std::string(sync::transcode::kCancelled));
  Held held = std::move(found->second);
  held_.erase(found);
  return held.answer.get();
}

void ConversionQueue::drop(std::size_t key) {
  auto found = held_.find(key);
  if (found == held_.end()) return;
  Held held = std::move(found->second);
  held_.erase(found);
  held.dropped->store(true);
  discard(held.answer);
}

void ConversionQueue::drop_all() {
  // Every FFmpeg is told at once, then each is waited for.
  for (auto& [key, held] : held_) held.dropped->store(true);
  for (auto& [key, held] : held_) discard(held.answer);
  held_.clear();
}

}  // namespace velquin::conversion_queue
