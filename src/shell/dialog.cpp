/*
 * Builds and shows a native GTK file chooser from the page's JSON options and hands the chosen
 * path to a callback. open() refuses a second dialog while one is showing, has build() check the
 * options and make the chooser, then connects on_response(), which frees what open() set up and
 * calls the callback. The open flag is shared by open() and on_response() without a lock, so both
 * belong on the GTK main thread.
 */
#include "shell/dialog.h"

#include <gio/gio.h>

namespace velquin::dialog {
namespace {

bool g_dialog_open = false;

// "*.[jJ][pP][gG]" for "jpg".
std::string case_blind_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    // ASCII letters become a two-letter class and other bytes pass through unchanged, so "mp3"
    // gives "*.[mM][pP]3".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(c));
      pattern += static_cast<char>(g_ascii_toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Guesses the type from a made-up file name alone, with no file contents. A certain and specific
// MIME type goes into the filter; an uncertain, missing or generic octet-stream guess falls back
// to the name pattern, since octet-stream says nothing about the extension.
void add_extension(GtkFileFilter* filter, const std::string& extension) {
  const std::string sample = "file." + extension;
  gboolean uncertain = TRUE;
  gchar* type = g_content_type_guess(sample.c_str(), nullptr, 0, &uncertain);
  gchar* mime = type != nullptr ? g_content_type_get_mime_type(type) : nullptr;
  if (!uncertain && mime != nullptr && g_strcmp0(mime, "application/octet-stream") != 0) {
    gtk_file_filter_add_mime_type(filter, mime);
  } else {
    gtk_file_filter_add_pattern(filter, case_blind_pattern(extension).c_str());
  }
  g_free(mime);
  g_free(type);
}

// A missing or null option counts as false; a value that read_bool refuses becomes an error naming
// the key.
Result<bool> read_flag(const json_fields::Value& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  auto flag = json_fields::read_bool(*it);
  if (!flag) return Err(std::string("option ") + key + ": " + flag.error());
  return *flag;
}

Status add_filters(GtkFileChooser* chooser, const json_fields::Value& options) {
  auto filters = options.find("filters");
  if (filters == options.end() || filters->is_null()) return {};
  if (!filters->is_array()) return Err("option filters: expected an array");
  for (const auto& entry : *filters) {
    if (!entry.is_object()) return Err("option filters: expected objects");
    auto name = entry.find("name");
    auto extensions = entry.find("extensions");
    if (name == entry.end() || !name->is_string() || extensions == entry.end() || !extensions->is_array()) {
      return Err("option filters: expected a name and a list of extensions");
    }
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name->get_ref<const std::string&>().c_str());
    for (const auto& extension : *extensions) {
      if (!extension.is_string() || extension.get_ref<const std::string&>().empty()) {
        // A new filter has a floating reference that the chooser takes over only in
        // gtk_file_chooser_add_filter, so here it is sunk and dropped by hand. Filters added for
        // earlier entries already belong to the chooser.
        g_object_ref_sink(filter);
        g_object_unref(filter);
        return Err("option filters: an extension must be a text");
      }
      add_extension(filter, extension.get<std::string>());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return {};
}

struct Pending {
  Done done;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Stays empty unless the user accepts and GTK gives a file name, so a cancelled dialog reaches
  // the callback as nullopt.
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (file != nullptr) path = file;
    g_free(file);
  }
  // The flag is cleared and the dialog released before the callback runs, so the callback may
  // itself open another dialog. The callback is moved out first because deleting pending would
  // destroy it.
  g_dialog_open = false;
  Done done = std::move(pending->done);
  delete pending;
  g_object_unref(native);
  done(std::move(path));
}

}  // namespace

// On success the caller owns the one reference to the chooser, which is not yet shown; on failure
// nothing is left behind.
Result<GtkFileChooserNative*> build(GtkWindow* parent, const json_fields::Value& options) {
  auto directory = read_flag(options, "directory");
  if (!directory) return Err(directory.error());
  auto multiple = read_flag(options, "multiple");
  if (!multiple) return Err(multiple.error());
  const GtkFileChooserAction action = *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(*directory ? "Choose a folder" : "Choose a file", parent,
                                                             action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  // The answer is one path, so the dialog selects one entry.
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  if (auto added = add_filters(chooser, options); !added) {
    g_object_unref(native);
    return Err(added.error());
  }
  return native;
}

Result<GtkFileChooserNative*> open(GtkWindow* parent, const json_fields::Value& options, Done done) {
  if (g_dialog_open) return Err("A dialog is already open");
  auto native = build(parent, options);
  if (!native) return Err(native.error());
  // Set only once build() has succeeded, so rejected options do not block later dialogs.
  g_dialog_open = true;
  g_signal_connect(*native, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(*native));
  // The returned pointer is borrowed: on_response() drops the reference, so it must not be
  // unreferenced by the caller or relied on after the response.
  return *native;
}

}  // namespace velquin::dialog
