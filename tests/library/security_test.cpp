#include "library/security.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::security {
namespace {

namespace fs = std::filesystem;
using velquin::testing::TempDir;
using velquin::testing::write_file;

// A small tree in a temp folder:
//   real/            a folder, with sub/ and file.txt inside
//   link -> real     a link to a folder
//   dangling -> gone a link that leads nowhere
//   file_link -> real/file.txt
class ValidatePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp folder itself may sit under a linked parent (/tmp on macOS).
    root_ = fs::canonical(temp_.path());
    fs::create_directories(root_ / "real" / "sub");
    write_file(root_ / "real" / "file.txt", "x");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    fs::create_symlink(root_ / "gone", root_ / "dangling");
    fs::create_symlink(root_ / "real" / "file.txt", root_ / "file_link");
  }

  std::string at(const std::string& relative) const { return (root_ / relative).string(); }

  velquin::testing::EnvironmentRestore restore_;  // one test moves into the folder
  TempDir temp_;
  fs::path root_;
};

struct Case {
  std::string name;
  std::string input;
  std::string expected;  // the canonical path, or the error text
  bool ok;
};

TEST_F(ValidatePathTest, AcceptsAndRefusesByTable) {
  const std::string real = at("real");
  const Case cases[] = {
      // A NUL byte wins over everything the prefix would name (here a link).
      {"NUL in the middle", at("link") + std::string("\0/sub", 5), "Path contains null bytes", false},
      {"NUL at the end", real + std::string(1, '\0'), "Path contains null bytes", false},
      {"empty text", "", "Invalid path: No such file or directory", false},
      {"missing entry", at("real/missing"), "Invalid path: No such file or directory", false},
      {"missing parent", at("nowhere/x"), "Invalid path: No such file or directory", false},
      {"link to a folder", at("link"), "Symlinks are not allowed", false},
      {"dangling link", at("dangling"), "Symlinks are not allowed", false},
      {"link to a file", at("file_link"), "Symlinks are not allowed", false},
      // lstat follows the link when the text ends in "/" or "/.".
      {"link with slash", at("link") + "/", "Symlinks are not allowed", false},
      {"link with slash dot", at("link") + "/.", "Symlinks are not allowed", false},
      {"link with slash dot slash", at("link") + "/./", "Symlinks are not allowed", false},
      {"link with double slash", at("link") + "//", "Symlinks are not allowed", false},
      {"dangling link with slash", at("dangling") + "/", "Symlinks are not allowed", false},
      {"file with slash", at("real/file.txt") + "/", "Invalid path: Not a directory", false},
      {"file with slash dot", at("real/file.txt") + "/.", "Invalid path: Not a directory", false},
      {"folder under a linked parent", at("link/sub"), at("real/sub"), true},
      {"file under a linked parent", at("link/file.txt"), at("real/file.txt"), true},
      {"dot-dot segment", at("real/sub/../file.txt"), at("real/file.txt"), true},
      {"dot-dot through a link", at("link/.."), root_.string(), true},
      {"regular file", at("real/file.txt"), at("real/file.txt"), true},
      {"folder", real, real, true},
      {"folder with slash", real + "/", real, true},
      {"folder with slash dot", real + "/.", real, true},
      {"root", "/", "/", true},
      {"root with dot", "/.", "/", true},
      {"double root", "//", "/", true},
  };
  for (const auto& c : cases) {
    const auto result = validate_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->string(), c.expected) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << ": " << result->string();
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST_F(ValidatePathTest, RelativePathComesBackAbsolute) {
  ASSERT_EQ(chdir(at("real").c_str()), 0);
  struct RelativeCase {
    std::string input;
    std::string expected;
  };
  const RelativeCase cases[] = {
      {"sub", at("real/sub")},  {"file.txt", at("real/file.txt")}, {".", at("real")},
      {"./sub/..", at("real")}, {"../link/sub", at("real/sub")},
  };
  for (const auto& c : cases) {
    const auto result = validate_path(c.input);
    ASSERT_TRUE(result.has_value()) << c.input << ": " << result.error();
    EXPECT_TRUE(result->is_absolute()) << c.input;
    EXPECT_EQ(result->string(), c.expected) << c.input;
  }
  EXPECT_EQ(validate_path("../link").error(), "Symlinks are not allowed");
}

}  // namespace
}  // namespace velquin::security
