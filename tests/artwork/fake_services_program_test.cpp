// The fake services program as another process sees it: it prints its port,
// answers a plain curl routed to it by name, logs the request, and stops when
// its stdin closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/json_fields.h"
#include "support/temp_env.h"

namespace velquin::testing {
namespace {

TEST(FakeServicesProgram, AnswersCurlByNameAndStopsWhenStdinCloses) {
  TempDir temp;
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const std::string log = (temp.path() / "log.txt").string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::freopen(log.c_str(), "w", stderr);
    const std::string program = std::string(VELQUIN_BINARY_DIR) + "/fake_services";
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* out = fdopen(from_child[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  auto ready = json_fields::parse(line);
  ASSERT_TRUE(ready.has_value()) << line;
  const int port = (*ready)["port"].get<int>();

  const std::string curl = "curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --connect-to ::127.0.0.1:" +
                           std::to_string(port) + " http://musicbrainz.test/x > '" +
                           (temp.path() / "code.txt").string() + "'";
  EXPECT_EQ(run_shell(curl), 0);
  EXPECT_EQ(read_file(temp.path() / "code.txt"), "404");

  close(to_child[1]);  // stdin closes: the program ends
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(out);
  EXPECT_THAT(read_file(log), ::testing::HasSubstr(R"("method":"GET","target":"/x","host":["musicbrainz.test"])"));
}

}  // namespace
}  // namespace velquin::testing
