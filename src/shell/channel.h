#pragma once
// The command channel between the page and the back end, on the main
// thread's side. Each message from the page is answered exactly once, on the
// main thread, with a reply text ({"ok":...} or {"err":"TEXT"}):
//   - the shell's own operations (__listen, __unlisten, __config, __dialog,
//     __close, __live_jobs) run on the main thread and never reach the
//     dispatcher;
//   - every command goes to one dispatcher, whose threads run it, so a scan
//     or a command waiting behind a sync run never stalls the window; its
//     answer comes back through the main loop, and an answer meant for a page
//     that has since been replaced (a reload) is dropped.
// Events reach the page only for names it listens to; the set is cleared at
// every page load.
//
// A large answer (a 50,000-track list runs to megabytes) does not travel as
// a message string: turning it into a script string and carrying it across
// costs seconds on the window's thread. It waits instead in the page's answer
// store under a one-time address, {"at":"solvaret://localhost/__answers/ID"},
// which the page fetches from the asset scheme and parses itself. The fetched
// body is the reply text the message would have carried, gzip-packed when
// the address says "encoding":"gzip": the scheme hands a body to the page in
// small pieces, one per turn of the window's loop, so the bytes saved are
// turns saved.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "common/json_fields.h"
#include "shell/main_loop.h"

namespace velquin::lib {
struct AppState;
}

namespace velquin::channel {

// Reply texts above this size go through the answer store.
inline constexpr std::size_t kLargeReplyBytes = 256 * 1024;

// How a large reply's body is kept and sent.
enum class BodyEncoding { Identity, Gzip };

// A large reply's body as it waits to be fetched.
struct StoredAnswer {
  std::string body;
  BodyEncoding encoding = BodyEncoding::Identity;
};

// The gzip form of `bytes` at a fast level (a track list's or a plan's
// text packs to about a twentieth of its size); nullopt when zlib has not the memory. It is
// packed in blocks of kPackBlockBytes, several at once: each is deflated
// alone (a block starts with no history, which costs well under a hundredth
// of the size) and the blocks are joined into one gzip stream.
std::optional<std::string> gzip(std::string_view bytes);
inline constexpr std::size_t kPackBlockBytes = 1 << 20;

// Replies waiting to be fetched once, each under an address no one can
// guess. Main thread only.
class AnswerStore {
 public:
  // Where the addresses live in the page's origin.
  static constexpr std::string_view kAddressPrefix = "solvaret://localhost/__answers/";

  // Keeps `answer` and answers its address.
  std::string put(StoredAnswer answer);
  // The reply kept under the address `uri`, forgotten as it is handed out;
  // nullopt for an address never given or already read.
  std::optional<StoredAnswer> take(std::string_view uri);
  // True when `uri` lies under the store's prefix (answered by the store
  // alone, never by the page's files).
  static bool owns(std::string_view uri);
  void clear() { replies_.clear(); }
  std::size_t size() const { return replies_.size(); }

 private:
  std::unordered_map<std::string, StoredAnswer> replies_;
};

// The one long list of a large reply, cut into runs of whole elements: the
// page parses the runs a few at a time between frames, where parsing the
// whole text at once would hold the window for hundreds of milliseconds.
struct ListPieces {
  // The keys from the reply object to the list: {"ok"} for an answer that
  // is a list, {"ok", KEY} for a list under KEY of an answer object.
  std::vector<std::string> path;
  // Byte spans [begin, end) of the text, in order; each holds whole
  // elements separated by commas, and only one comma lies between two
  // spans. The text before the first span ends with the list's '[' and
  // the text after the last begins with its ']'.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// Runs of about `piece_bytes` each.
inline constexpr std::size_t kListPieceBytes = 192 * 1024;

// The longest list of compact reply text (as json::dump writes it) at one of
// the two places above, cut into spans; nullopt when the text holds no list
// of more than one span there, or does not read as JSON.
std::optional<ListPieces> find_list_pieces(std::string_view reply_text, std::size_t piece_bytes = kListPieceBytes);

// A reply made ready for the page on the thread that made it (the costly
// part, off the window's thread): within the limit the text as it is; above
// it, the pieces of its long list found and the body in its encoding.
struct PreparedReply {
  // The reply text, or a large reply's body.
  StoredAnswer text;
  bool large = false;
  std::optional<ListPieces> pieces;
};

PreparedReply prepare_reply(std::string reply_text, std::size_t limit = kLargeReplyBytes,
                            BodyEncoding encoding = BodyEncoding::Gzip);

// The reply the page receives: the text itself, or for a large reply the
// one-time address of its body kept in `store`, with the encoding when it
// is packed and the pieces of its long list when it has one:
// {"at":ADDRESS,"encoding":"gzip","list":[KEYS],"pieces":[[BEGIN,END],...]}.
// The spans lie in the unpacked text.
std::string deliverable_reply(PreparedReply reply, AnswerStore& store);

class CommandChannel {
 public:
  // Takes the reply text; called at most once, on the main thread.
  using Reply = std::function<void(std::string reply_text)>;
  // Opens the native dialog for the options object and replies when it
  // closes; main thread.
  using DialogOpener = std::function<void(const json_fields::Value& options, Reply reply)>;
  // Hands one event the page listens to over to the page; main thread.
  using EventSender = std::function<void(const std::string& name, const std::string& payload)>;

  CommandChannel(std::shared_ptr<lib::AppState> state, std::string config_json, DialogOpener open_dialog,
                 EventSender send_event);
  // Answers what is still running, then stops the dispatcher.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Handles one message (its JSON text); main thread.
  void handle(std::string_view message_json, Reply reply);

  // Takes the page's answer to a close request ("__close"); main thread.
  using CloseAnswer = std::function<Status(std::string_view answer)>;
  void set_close_answer(CloseAnswer close_answer) { close_answer_ = std::move(close_answer); }

  // Hands an event of the shell's own to the page when the page listens for
  // it; true when it was sent. Main thread.
  bool send_to_page(const std::string& name, const std::string& payload);

  // A new page has been committed: forget its predecessor's subscriptions and
  // drop answers still on their way to it.
  void page_loaded();

  // The sink that workers emit through.
  std::shared_ptr<main_loop::MainLoopEventSink> event_sink() const { return sink_; }

  // Large replies waiting for the page; a new page starts with none.
  AnswerStore& answers() { return page_->answers; }
  // Replies above `bytes` go through the store (kLargeReplyBytes unless set;
  // tests lower it to send small answers that way), in `encoding`.
  void set_large_reply_limit(std::size_t bytes) { page_->large_reply_bytes = bytes; }
  void set_large_reply_encoding(BodyEncoding encoding) { page_->large_reply_encoding = encoding; }

 private:
  void handle_reserved(const std::string& cmd, const json_fields::Value& args, Reply reply);
  void deliver_event(const std::string& name, const std::string& payload);

  // What belongs to the page now shown; main thread only.
  struct Page {
    uint64_t generation = 0;
    AnswerStore answers;
    std::size_t large_reply_bytes = kLargeReplyBytes;
    BodyEncoding large_reply_encoding = BodyEncoding::Gzip;
  };

  std::shared_ptr<Page> page_;
  std::string config_json_;
  DialogOpener open_dialog_;
  EventSender send_event_;
  CloseAnswer close_answer_;
  std::set<std::string, std::less<>> listened_;
  std::shared_ptr<main_loop::MainLoopEventSink> sink_;
  commands::CommandTable table_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace velquin::channel
