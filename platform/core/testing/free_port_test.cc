#include "platform/core/testing/free_port.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace yv::testing {
namespace {

// Test processes run side by side and each draws its servers' ports: a port that one of them drew is not
// handed out to another while the first lives, and is free to claim once it has ended.
TEST(FreePortTest, APortStaysWithTheProcessThatDrewItUntilItEnds) {
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    const int port = FreePort();
    char end = 0;
    const bool told = write(to_parent[1], &port, sizeof port) == sizeof port;
    // Lives until the parent closes its end.
    const bool waited = read(to_child[0], &end, 1) == 0;
    _exit(told && waited ? 0 : 1);
  }
  close(to_parent[1]);
  close(to_child[0]);
  int port = 0;
  ASSERT_EQ(read(to_parent[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ASSERT_GT(port, 0);
  EXPECT_FALSE(ClaimPort(port)) << "port " << port << " is the child's";
  close(to_child[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ClaimPort(port)) << "port " << port << " was left with the ended child";
  close(to_parent[0]);
}

}  // namespace
}  // namespace yv::testing
