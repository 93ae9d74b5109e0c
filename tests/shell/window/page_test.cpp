#include <gtest/gtest.h>

#include "view_harness.h"

namespace velquin {
namespace {

using testing::ViewTest;

class Page : public ViewTest {};

TEST_F(Page, ShowsTheEmbeddedPageAndAnswersCommands) {
  // The page draws itself into #root once its script has run.
  EXPECT_EQ(call("for (let i = 0; i < 200 && !document.getElementById('root').childElementCount; ++i)"
                 "  await new Promise(r => setTimeout(r, 50));"
                 "return [document.title, location.href, document.getElementById('root').childElementCount > 0];"),
            R"(["Solvaret","solvaret://localhost/",true])");
  EXPECT_EQ(call("return await window.webkit.messageHandlers.solvaret.postMessage({cmd: 'get_library_stats', args: {}});"),
            R"("{\"ok\":{\"total_tracks\":0,\"total_artists\":0,\"total_albums\":0,\"total_playlists\":0,\"total_folders\":0}}")");
}

}  // namespace
}  // namespace velquin
