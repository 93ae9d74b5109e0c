#include "shell/channel.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>

#include "app/commands.h"
#include "app/lib.h"
#include "common/task_pool.h"
#include "shell/bridge.h"

namespace velquin::channel {
namespace {

// 128 random bits as hex: the address is the only key to the reply.
std::string random_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string id;
  id.reserve(32);
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = source();
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(kHex[bits & 0xF]);
  }
  return id;
}

// ---- The long list of a large reply ----

// One open object or list while reply text is scanned.
struct OpenValue {
  bool list = false;
  // Objects: whether the next string is a key, and the key of the member
  // being read (empty and `plain_key` false when it held an escape).
  bool expect_key = true;
  bool plain_key = false;
  std::string_view key;
  // Lists followed for their pieces: the open element and run.
  bool followed = false;
  bool in_element = false;
  std::size_t element_begin = 0;
  std::size_t element_end = 0;
  bool in_run = false;
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  ListPieces pieces;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_scalar_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// One past the closing quote of the string whose opening quote is at
// `quote`; npos when it never closes. `escaped` tells whether it held any
// escape.
std::size_t string_end(std::string_view text, std::size_t quote, bool& escaped) {
  escaped = false;
  std::size_t at = quote + 1;
  while (at < text.size()) {
    // Most strings hold no escape: the next quote ends them.
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) return std::string_view::npos;
    const std::size_t close = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const void* slash = std::memchr(text.data() + at, '\\', close - at);
    if (slash == nullptr) return close + 1;
    escaped = true;
    at = static_cast<std::size_t>(static_cast<const char*>(slash) - text.data()) + 2;
  }
  return std::string_view::npos;
}

// The path of a list opening under `open` (the values still open around
// it), when it is one of the two places the page reads in pieces.
std::optional<std::vector<std::string>> followed_path(const std::vector<OpenValue>& open) {
  if (open.empty() || open[0].list || !open[0].plain_key || open[0].key != "ok") return std::nullopt;
  if (open.size() == 1) return std::vector<std::string>{"ok"};
  if (open.size() == 2 && !open[1].list && open[1].plain_key) {
    return std::vector<std::string>{"ok", std::string(open[1].key)};
  }
  return std::nullopt;
}

class ListScanner {
 public:
  ListScanner(std::string_view text, std::size_t piece_bytes) : text_(text), piece_bytes_(piece_bytes) {}

  std::optional<ListPieces> run() {
    for (std::size_t at = 0; at < text_.size();) {
      const char c = text_[at];
      if (is_blank(c)) {
        ++at;
      } else if (c == '{' || c == '[') {
        value_begins(at);
        open(c == '[');
        ++at;
      } else if (c == '}' || c == ']') {
        if (open_.empty() || open_.back().list != (c == ']')) return std::nullopt;
        close(at);
        ++at;
        value_ends(at);
      } else if (c == ',') {
        if (open_.empty()) return std::nullopt;
        element_ends();
        if (!open_.back().list) open_.back().expect_key = true;
        ++at;
      } else if (c == ':') {
        if (open_.empty() || open_.back().list) return std::nullopt;
        ++at;
      } else if (c == '"') {
        bool escaped = false;
        const std::size_t end = string_end(text_, at, escaped);
        if (end == std::string_view::npos) return std::nullopt;
        if (!open_.empty() && !open_.back().list && open_.back().expect_key) {
          OpenValue& object = open_.back();
          object.expect_key = false;
          object.plain_key = !escaped;
          object.key = escaped ? std::string_view() : text_.substr(at + 1, end - at - 2);
        } else {
          value_begins(at);
          value_ends(end);
        }
        at = end;
      } else if (is_scalar_byte(c)) {
        std::size_t end = at;
        while (end < text_.size() && is_scalar_byte(text_[end])) ++end;
        value_begins(at);
        value_ends(end);
        at = end;
      } else {
        return std::nullopt;
      }
    }
    if (!open_.empty() || !best_) return std::nullopt;
    return std::move(best_);
  }

 private:
  void open(bool list) {
    OpenValue value;
    value.list = list;
    if (list) {
      if (auto path = followed_path(open_)) {
        value.followed = true;
        value.pieces.path = std::move(*path);
      }
    }
    open_.push_back(std::move(value));
  }

  void close(std::size_t at) {
    element_ends();
    OpenValue value = std::move(open_.back());
    open_.pop_back();
    if (!value.followed) return;
    if (value.in_run) value.pieces.spans.emplace_back(value.run_begin, value.run_end);
    if (value.pieces.spans.size() < 2 || !contiguous(value.pieces, at)) return;
    const std::size_t bytes = at - value.pieces.spans.front().first;
    if (!best_ || bytes > best_bytes_) {
      best_ = std::move(value.pieces);
      best_bytes_ = bytes;
    }
  }

  // The spans cover the list's inside exactly, one comma between two.
  bool contiguous(const ListPieces& pieces, std::size_t closing) const {
    const auto& spans = pieces.spans;
    if (text_[spans.front().first - 1] != '[' || spans.back().second != closing) return false;
    for (std::size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].first != spans[i - 1].second + 1 || text_[spans[i - 1].second] != ',') return false;
    }
    return true;
  }

  void value_begins(std::size_t at) {
    if (open_.empty()) return;
    OpenValue& list = open_.back();
    if (list.followed && !list.in_element) {
      list.in_element = true;
      list.element_begin = at;
    }
  }

  void value_ends(std::size_t end) {
    if (open_.empty()) return;
    OpenValue& list = open_.back();
    if (list.followed) list.element_end = end;
  }

  void element_ends() {
    OpenValue& list = open_.back();
    if (!list.followed || !list.in_element) return;
    list.in_element = false;
    if (!list.in_run) {
      list.in_run = true;
      list.run_begin = list.element_begin;
    }
    list.run_end = list.element_end;
    if (list.run_end - list.run_begin >= piece_bytes_) {
      list.pieces.spans.emplace_back(list.run_begin, list.run_end);
      list.in_run = false;
    }
  }

  std::string_view text_;
  std::size_t piece_bytes_;
  std::vector<OpenValue> open_;
  std::optional<ListPieces> best_;
  std::size_t best_bytes_ = 0;
};

}  // namespace

std::optional<ListPieces> find_list_pieces(std::string_view reply_text, std::size_t piece_bytes) {
  return ListScanner(reply_text, piece_bytes).run();
}

namespace {

constexpr unsigned kMaxPackThreads = 4;

// One block as raw deflate data, with the check sum of its text.
struct PackedBlock {
  std::string deflated;
  uLong crc = 0;
};

// Deflates one block, ended on a byte boundary so that the next block's data
// follows it in the same stream; the last block ends the stream. Level 1:
// the text is packed while the page waits for it, and the fastest level
// already takes most of a track list's size off.
std::optional<PackedBlock> deflate_block(std::string_view block, bool last) {
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  PackedBlock packed;
  // The worst case, and the few bytes a flush adds.
  packed.deflated.resize(deflateBound(&stream, block.size()) + 64);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  stream.avail_in = static_cast<uInt>(block.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.deflated.data());
  stream.avail_out = static_cast<uInt>(packed.deflated.size());
  const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool whole = last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  packed.deflated.resize(stream.total_out);
  deflateEnd(&stream);
  if (!whole) return std::nullopt;
  packed.crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(block.data()),
                     static_cast<uInt>(block.size()));
  return packed;
}

void append_le32(std::string& out, uLong value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::optional<std::string> gzip(std::string_view bytes) {
  const std::size_t count = std::max<std::size_t>(1, (bytes.size() + kPackBlockBytes - 1) / kPackBlockBytes);
  const auto block = [bytes](std::size_t i) {
    return bytes.substr(std::min(bytes.size(), i * kPackBlockBytes), kPackBlockBytes);
  };
  std::vector<std::future<std::optional<PackedBlock>>> pending;
  pending.reserve(count);
  {
    task_pool::TaskPool pool(count > 1 ? task_pool::cores(kMaxPackThreads) : 0);
    for (std::size_t i = 0; i < count; ++i) {
      pending.push_back(pool.submit([text = block(i), last = i + 1 == count] { return deflate_block(text, last); }));
    }
  }
  std::vector<PackedBlock> blocks;
  blocks.reserve(count);
  std::size_t size = 18;
  for (auto& part : pending) {
    auto packed = part.get();
    if (!packed) return std::nullopt;
    size += packed->deflated.size();
    blocks.push_back(std::move(*packed));
  }
  // The header: deflate, no name or time, from a Unix system; the blocks;
  // the trailer: the check sum and the size (modulo 2^32) of the text.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(size);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::size_t i = 0; i < count; ++i) {
    out += blocks[i].deflated;
    crc = crc32_combine(crc, blocks[i].crc, static_cast<z_off_t>(block(i).size()));
  }
  append_le32(out, crc);
  append_le32(out, static_cast<uLong>(bytes.size() & 0xFFFFFFFFu));
  return out;
}

std::string AnswerStore::put(StoredAnswer answer) {
  std::string id = random_id();
  while (replies_.contains(id)) id = random_id();
  std::string address = std::string(kAddressPrefix) + id;
  replies_.emplace(std::move(id), std::move(answer));
  return address;
}

bool AnswerStore::owns(std::string_view uri) { return uri.starts_with(kAddressPrefix); }

std::optional<StoredAnswer> AnswerStore::take(std::string_view uri) {
  if (!owns(uri)) return std::nullopt;
  uri.remove_prefix(kAddressPrefix.size());
  auto entry = replies_.find(std::string(uri));
  if (entry == replies_.end()) return std::nullopt;
  StoredAnswer answer = std::move(entry->second);
  replies_.erase(entry);
  return answer;
}

PreparedReply prepare_reply(std::string reply_text, std::size_t limit, BodyEncoding encoding) {
  PreparedReply prepared;
  if (reply_text.size() <= limit) {
    prepared.text.body = std::move(reply_text);
    return prepared;
  }
  prepared.large = true;
  prepared.pieces = find_list_pieces(reply_text);
  if (encoding == BodyEncoding::Gzip) {
    // Should zlib fail (it fails only for want of memory), the text goes
    // as it is.
    if (auto packed = gzip(reply_text)) {
      prepared.text = {std::move(*packed), BodyEncoding::Gzip};
      return prepared;
    }
  }
  prepared.text.body = std::move(reply_text);
  return prepared;
}

std::string deliverable_reply(PreparedReply reply, AnswerStore& store) {
  if (!reply.large) return std::move(reply.text.body);
  const bool packed = reply.text.encoding == BodyEncoding::Gzip;
  json::Json address = json::Json::object();
  address["at"] = store.put(std::move(reply.text));
  if (packed) address["encoding"] = "gzip";
  if (reply.pieces) {
    address["list"] = reply.pieces->path;
    json::Json spans = json::Json::array();
    for (const auto& [begin, end] : reply.pieces->spans) spans.push_back(json::Json::array({begin, end}));
    address["pieces"] = std::move(spans);
  }
  return json::dump(address);
}

CommandChannel::CommandChannel(std::shared_ptr<lib::AppState> state, std::string config_json, DialogOpener open_dialog,
                               EventSender send_event)
    : page_(std::make_shared<Page>()),
      config_json_(std::move(config_json)),
      open_dialog_(std::move(open_dialog)),
      send_event_(std::move(send_event)),
      sink_(std::make_shared<main_loop::MainLoopEventSink>()) {
  commands::register_commands(table_);
  dispatcher_ = std::make_unique<commands::Dispatcher>(table_, commands::CommandContext{std::move(state), sink_});
  sink_->set_target([this](const std::string& name, const std::string& payload) { deliver_event(name, payload); });
}

CommandChannel::~CommandChannel() {
  sink_->set_target({});
  dispatcher_.reset();
}

void CommandChannel::page_loaded() {
  ++page_->generation;
  page_->answers.clear();
  listened_.clear();
}

void CommandChannel::deliver_event(const std::string& name, const std::string& payload) {
  if (send_event_ && listened_.contains(name)) send_event_(name, payload);
}

bool CommandChannel::send_to_page(const std::string& name, const std::string& payload) {
  if (!send_event_ || !listened_.contains(name)) return false;
  send_event_(name, payload);
  return true;
}

void CommandChannel::handle(std::string_view message_json, Reply reply) {
  auto message = bridge::parse_message(message_json);
  if (!message) {
    reply(bridge::err_reply(message.error()));
    return;
  }
  if (bridge::is_reserved(message->cmd)) {
    handle_reserved(message->cmd, message->args, std::move(reply));
    return;
  }
  // The answer is made on a dispatcher thread; the page is answered on the
  // main thread, and only when it is still the page that asked.
  dispatcher_->submit(
      message->cmd, std::move(message->args),
      [page = page_, generation = page_->generation, limit = page_->large_reply_bytes,
       encoding = page_->large_reply_encoding, reply = std::move(reply)](commands::Outcome outcome) mutable {
        std::string text = outcome.kind == commands::Outcome::Kind::Ok
                               ? bridge::ok_reply_text(std::move(outcome).answer_text())
                               : bridge::err_reply(outcome.error);
                        // A large reply's list is found and its body packed
                        // here, off the window's thread.
        PreparedReply prepared = prepare_reply(std::move(text), limit, encoding);
        main_loop::invoke_on_main(
            [page, generation, reply = std::move(reply), prepared = std::move(prepared)]() mutable {
              if (page->generation != generation) return;
              reply(deliverable_reply(std::move(prepared), page->answers));
            });
      });
}

void CommandChannel::handle_reserved(const std::string& cmd, const json_fields::Value& args, Reply reply) {
  if (cmd == bridge::kListen || cmd == bridge::kUnlisten) {
    auto event = bridge::event_argument(args);
    if (!event) {
      reply(bridge::err_reply(commands::invalid_args_text("event", cmd, event.error())));
      return;
    }
    if (cmd == bridge::kListen) {
      listened_.insert(*event);
    } else {
      listened_.erase(*event);
    }
    reply(bridge::ok_reply(nullptr));
    return;
  }
  if (cmd == bridge::kConfig) {
    reply(bridge::ok_reply_text(config_json_));
    return;
  }
  if (cmd == bridge::kLiveJobs) {
    // Lock-free: answered at once, whatever holds the database.
    reply(bridge::ok_reply(lib::to_json(lib::live_jobs())));
    return;
  }
  if (cmd == bridge::kClose) {
    auto answer = args.find("answer");
    if (answer == args.end() || !answer->is_string()) {
      reply(bridge::err_reply(commands::invalid_args_text("answer", cmd, "expected a text")));
      return;
    }
    if (!close_answer_) {
      reply(bridge::err_reply("No window to close"));
      return;
    }
    auto taken = close_answer_(answer->get_ref<const std::string&>());
    reply(taken ? bridge::ok_reply(nullptr)
                : bridge::err_reply(commands::invalid_args_text("answer", cmd, taken.error())));
    return;
  }
  if (cmd == bridge::kDialog) {
    auto options = args.find("options");
    if (options == args.end() || !options->is_object()) {
      reply(bridge::err_reply(commands::invalid_args_text("options", cmd, "expected an object")));
      return;
    }
    if (!open_dialog_) {
      reply(bridge::err_reply("No dialog is available"));
      return;
    }
    // A dialog that closes after the page was replaced answers nobody.
    open_dialog_(*options,
                 [page = page_, generation = page_->generation, reply = std::move(reply)](std::string text) mutable {
                   if (page->generation == generation) reply(std::move(text));
                 });
    return;
  }
  reply(bridge::err_reply(commands::not_found_text(cmd)));
}

}  // namespace velquin::channel
