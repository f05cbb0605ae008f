#include "internal/proc/proc.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

namespace velmora::proc {
namespace {

std::string readAll(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

// Every case runs through posix_spawn and through the fork path that sets
// the parent-death signal.
class ChildTest : public ::testing::TestWithParam<bool> {
 protected:
  Options options() {
    Options o;
    o.dieWithParent = GetParam();
    return o;
  }
};

TEST_P(ChildTest, PipesEnvironmentAndExit) {
  Options o = options();
  o.path = LookPath("sh");
  ASSERT_FALSE(o.path.empty());
  o.args = {"-c", "read line; echo \"got $line $GREETING\"; echo oops >&2; exit 3"};
  o.env = std::vector<std::string>{"GREETING=hi", "PATH=/usr/bin:/bin"};
  o.in = Stream::Pipe;
  o.out = Stream::Pipe;
  o.err = Stream::Pipe;
  auto c = Child::Start(o);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_EQ(::write((*c)->StdinFd(), "ping\n", 5), 5);
  (*c)->CloseStdin();
  EXPECT_EQ(readAll((*c)->StdoutFd()), "got ping hi\n");
  EXPECT_EQ(readAll((*c)->StderrFd()), "oops\n");
  Exit e = (*c)->Wait();
  EXPECT_EQ(e.code, 3);
  EXPECT_FALSE(e.Success());
  EXPECT_EQ(e.String(), "exit status 3");
}

TEST_P(ChildTest, KillReachesTheWholeGroupAndSignalsAreReset) {
  // The daemon blocks SIGTERM and ignores SIGPIPE; the child must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);

  Options o = options();
  o.path = LookPath("sh");
  o.args = {"-c", "sleep 30 & wait"};
  o.out = Stream::Pipe;
  auto c = Child::Start(o);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE((*c)->TryWait().has_value());
  (*c)->Kill(SIGTERM);
  auto e = (*c)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->signal, SIGTERM);
  // The grandchild (sleep) held the pipe open; it died with the group, so the
  // pipe reaches end of file.
  EXPECT_EQ(readAll((*c)->StdoutFd()), "");
}

TEST_P(ChildTest, StartFailureAndLookPath) {
  Options o = options();
  o.path = "/nonexistent/tool";
  auto c = Child::Start(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_EQ(LookPath("velmora-no-such-tool"), "");
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ((Exit{0, SIGKILL}).String(), "signal: killed");
  EXPECT_EQ((Exit{0, SIGTERM}).String(), "signal: terminated");
}

INSTANTIATE_TEST_SUITE_P(Spawn, ChildTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DieWithParent" : "Plain"; });

// The signal comes when the starting thread ends, not only the process.
TEST(Child, DieWithParentEndsWithTheStartingThread) {
  Options o;
  o.path = LookPath("sh");
  o.args = {"-c", "sleep 30"};
  o.dieWithParent = true;
  errs::Result<std::unique_ptr<Child>> c = errs::Fail(errs::Error("not started"));
  std::thread([&] { c = Child::Start(o); }).join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto e = (*c)->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(e.has_value()) << "the child outlived the thread that started it";
  EXPECT_EQ(e->signal, SIGKILL);
}

}  // namespace
}  // namespace velmora::proc
