#include <gtest/gtest.h>

#include <string>

#include "support/temp_env.h"

namespace velquin {
namespace {

using testing::TempEnvTest;

class Startup : public TempEnvTest {};

// The database opens before anything else exists; when it cannot, the
// process ends at once with exit code 101 and the reason on stderr.
TEST_F(Startup, UnusableDataFolderEndsWithExitCode101) {
  testing::write_file(data_home() / "velquin", "a file where the folder should be");
  const auto err = root() / "stderr.txt";
  const std::string command = std::string("'") + VELQUIN_BINARY_DIR + "/solvaret' 2>'" + err.string() + "'";
  EXPECT_EQ(testing::run_shell(command), 101);
  const std::string text = testing::read_file(err);
  EXPECT_EQ(text.rfind("Failed to initialize database", 0), 0u) << text;
  EXPECT_NE(text.find("unable to open database file"), std::string::npos) << text;
}

}  // namespace
}  // namespace velquin
