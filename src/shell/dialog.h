#pragma once
// The native open dialog for files and folders: one at a time, modal to the
// window, asynchronous (the main loop keeps running while it is open).
//
// Options, from the page: {"directory":bool, "multiple":bool,
// "filters":[{"name":TEXT,"extensions":[TEXT,...]}]}. The dialog always
// selects one entry and answers its absolute path, or null on cancel.
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "common/json_fields.h"
#include "common/result.h"

namespace velquin::dialog {

// Builds (does not show) the dialog for `options`. Filters go by MIME type
// where the extension has one, since GTK's name patterns are case-sensitive
// and "COVER.JPG" would not match "*.jpg"; other extensions get a pattern
// that ignores case.
Result<GtkFileChooserNative*> build(GtkWindow* parent, const json_fields::Value& options);

// Takes the chosen path, or nullopt when the user cancelled.
using Done = std::function<void(std::optional<std::string> path)>;

// Shows the dialog for `options`; `done` runs once when it closes. Fails at
// once with "A dialog is already open" while another one is showing. Answers
// the dialog, which frees itself when it closes.
Result<GtkFileChooserNative*> open(GtkWindow* parent, const json_fields::Value& options, Done done);

}  // namespace velquin::dialog
