#pragma once
// The page's side of the command channel, as plain data: what a message from
// the page may hold, who may send one, the reply texts, and which addresses
// the view may open.
//
//   message: {"cmd":NAME,"args":{...}}   ("args" missing or null = {})
//   reply:   {"ok":ANSWER}  or  {"err":"TEXT"}
//
// Names beginning with "__" belong to the shell itself and never reach the
// command table.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace velquin::bridge {

struct Message {
  std::string cmd;
  json_fields::Value args;  // always an object
};

// Reads a message's JSON text.
Result<Message> parse_message(std::string_view json_text);

// The shell's own operations.
inline constexpr std::string_view kListen = "__listen";
inline constexpr std::string_view kUnlisten = "__unlisten";
inline constexpr std::string_view kDialog = "__dialog";
inline constexpr std::string_view kConfig = "__config";
// {"answer":"asking"|"stay"|"leave"}: the page's answer to "close-requested".
inline constexpr std::string_view kClose = "__close";
// The jobs whose worker runs now: {"sync":[ids],"transfer":[ids],"art_fix":[ids]}.
inline constexpr std::string_view kLiveJobs = "__live_jobs";
bool is_reserved(std::string_view cmd);

// The event name of a __listen/__unlisten call's {"event":NAME}.
Result<std::string> event_argument(const json_fields::Value& args);

// True for a page of the application's own origin, solvaret://localhost/.
bool is_app_page(std::string_view uri);

std::string ok_reply(const json::Json& answer);
// `answer_json` is already JSON text.
std::string ok_reply_text(std::string_view answer_json);
std::string err_reply(std::string_view text);

// What the view does with an address it is asked to open.
enum class Navigation { Allow, Drop, External };
// How it was asked: a link the user followed, a new window the page asked
// for (window.open, target=_blank), or anything else (script, reload,
// history, a dropped file).
enum class Trigger { LinkClicked, NewWindow, Other };

// Only the application's own pages load in the view, and never in a second
// one; an https address that the user clicked or the page opened in a new
// window goes to the desktop's browser; everything else is dropped.
Navigation decide_navigation(std::string_view uri, Trigger trigger);

}  // namespace velquin::bridge
