/*
 * Builds native GTK file choosers from JSON options and opens them with no user at hand. The first
 * test reads back the properties of what `build` returns and runs its filters on made-up file
 * names. The second goes through `open`, whose callback gets the chosen path, and plays the user
 * by emitting the "response" signal itself.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell/dialog.h"

namespace velquin::dialog {
namespace {

class Dialog : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no dialog is built without a display.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// The type is guessed from the name alone, so no such file has to exist. `info` only borrows
// `mime`, which therefore stays allocated until the filter has run.
bool filter_takes(GtkFileFilter* filter, const char* name) {
  gchar* type = g_content_type_guess(name, nullptr, 0, nullptr);
  gchar* mime = g_content_type_get_mime_type(type);
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
  info.display_name = name;
  info.mime_type = mime;
  const bool taken = gtk_file_filter_filter(filter, &info);
  g_free(mime);
  g_free(type);
  return taken;
}

TEST_F(Dialog, BuildsActionSingleSelectionAndFiltersThatIgnoreCase) {
  auto images = build(nullptr, json_fields::Value::parse(R"({"directory":false,"multiple":true,
      "filters":[{"name":"Images","extensions":["jpg","jpeg","png","webp"]},{"name":"Odd","extensions":["zzq"]}]})"));
  ASSERT_TRUE(images) << images.error();
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(*images);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  // The options said `"multiple":true`; the chooser still takes one file.
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(*images)));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  ASSERT_EQ(g_slist_length(filters), 2u);
  auto* image_filter = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(image_filter), "Images");
  for (const char* name : {"COVER.JPG", "cover.jpg", "front.jpeg", "Back.PNG", "art.webp"}) {
    EXPECT_TRUE(filter_takes(image_filter, name)) << name;
  }
  for (const char* name : {"notes.txt", "song.flac"}) EXPECT_FALSE(filter_takes(image_filter, name)) << name;
  auto* odd_filter = GTK_FILE_FILTER(filters->next->data);
  EXPECT_TRUE(filter_takes(odd_filter, "A.ZZQ"));
  // One letter short of "zzq": part of an extension is not enough.
  EXPECT_FALSE(filter_takes(odd_filter, "a.zz"));
  // Frees the list only; the filters belong to the chooser.
  g_slist_free(filters);
  g_object_unref(*images);

  auto folder = build(nullptr, json_fields::Value::parse(R"({"directory":true,"multiple":false})"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(*folder)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  g_object_unref(*folder);

  // In turn: a flag that is text, filters that are no list, a filter without extensions, an
  // extension that is a number.
  for (const char* bad : {R"({"directory":"yes"})", R"({"filters":{}})", R"({"filters":[{"name":"x"}]})",
                          R"({"filters":[{"name":"x","extensions":[1]}]})"}) {
    EXPECT_FALSE(build(nullptr, json_fields::Value::parse(bad))) << bad;
  }
}

TEST_F(Dialog, OneAtATimeAndCancelAnswersNothing) {
  int closed = 0;
  // Starts with a value, so that finding it empty later proves the callback wrote it.
  std::optional<std::string> chosen = "unset";
  auto first = open(nullptr, json_fields::Value::parse(R"({"directory":true})"),
                    [&](const std::optional<std::string>& path) {
                      ++closed;
                      chosen = path;
                    });
  ASSERT_TRUE(first) << first.error();
  // Counts into the same `closed`, so the 1 expected below also shows that a refused open never
  // calls back.
  auto second = open(nullptr, json_fields::Value::parse(R"({})"), [&](const std::optional<std::string>&) { ++closed; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A dialog is already open");
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(*first));
  // Handlers run inside the emit, so the result can be checked without turning the main loop.
  g_signal_emit_by_name(*first, "response", GTK_RESPONSE_CANCEL);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(chosen, std::nullopt);
  // Closed: the next one opens.
  auto third = open(nullptr, json_fields::Value::parse(R"({})"), [&](const std::optional<std::string>&) { ++closed; });
  ASSERT_TRUE(third);
  g_signal_emit_by_name(*third, "response", GTK_RESPONSE_CANCEL);
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace velquin::dialog
