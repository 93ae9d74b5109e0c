// The test-hooks build through the real build/solvaret-invoke: a hooks file
// is read at start-up, and a bad one stops start-up with exit code 101.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/test_hooks.h"
#include "support/temp_env.h"

namespace velquin::test_hooks {
namespace {

// Starts the harness with a hooks file named in its environment and judges the run by exit status
// and stderr. One helper writes the JSON and hands its path to the other, which runs the command;
// err.txt therefore describes the latest start only. Without the hooks compiled in, set-up skips
// the test body.
class TestHooksInvoke : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    if (!compiled_in()) GTEST_SKIP() << "built without -DVELQUIN_TEST_HOOKS=ON";
  }

  // Runs solvaret-invoke with no commands and the hooks file holding
  // `hooks`; answers the exit status.
  int start_with_hooks(const std::string& hooks) {
    testing::write_file(root() / "hooks.json", hooks);
    return start_with_hooks_file(root() / "hooks.json");
  }
  // Takes a path as it is, so a file that doesn't exist can be tried too. The variable is set for
  // this one command, and empty input lets a good start end by itself.
  int start_with_hooks_file(const std::filesystem::path& file) {
    const std::string command = "VELQUIN_TEST_HOOKS_FILE='" + file.string() + "' " + std::string(VELQUIN_BINARY_DIR) +
                                "/solvaret-invoke < /dev/null > '" + (root() / "out.txt").string() + "' 2> '" +
                                (root() / "err.txt").string() + "'";
    return testing::run_shell(command);
  }
  std::string err() const { return testing::read_file(root() / "err.txt"); }
};

TEST_F(TestHooksInvoke, AHooksFileIsReadAtStartUp) {
  EXPECT_EQ(start_with_hooks(R"({"services":{"connect_to":"::127.0.0.1:9","no_proxy":"*","timeout_ms":500},)"
                             R"("automation":{"left":"to the window"}})"),
            0)
      << err();
  EXPECT_THAT(err(), ::testing::HasSubstr("[test-hooks] active"));
}

TEST_F(TestHooksInvoke, ABadHooksFileStopsStartUp) {
  // The misspelt key is deliberate: an unknown name must be refused, not ignored. The others are
  // wrong types at several depths and JSON cut short.
  const std::string cases[] = {
      R"({"services":{"timeout_ms":"soon"}})",
      R"({"services":{"alowed_domains":[]}})",
      R"({"services":["musicbrainz.test"]})",
      R"({"services":{"allowed_domains":[1]}})",
      R"([])",
      R"({"services":)",
  };
  for (const auto& hooks : cases) {
    EXPECT_EQ(start_with_hooks(hooks), 101) << hooks;
    EXPECT_THAT(err(), ::testing::StartsWith("Failed to read test hooks file " + (root() / "hooks.json").string()))
        << hooks;
    EXPECT_THAT(err(), ::testing::Not(::testing::HasSubstr("[test-hooks] active"))) << hooks;
  }
  // Never written, so naming an absent file must also stop start-up.
  EXPECT_EQ(start_with_hooks_file(root() / "missing.json"), 101);
  EXPECT_THAT(err(), ::testing::HasSubstr("missing.json"));
}

}  // namespace
}  // namespace velquin::test_hooks
