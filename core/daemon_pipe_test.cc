#include "core/daemon_pipe.h"

#include <fcntl.h>
#include <limits.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

std::string ReadAvailable(int fd) {
  char buf[8192];
  const ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(DaemonPipe, NeverWaitsForTheDaemonAndReconnectsWhenItComesBack) {
  testsupport::TempBoardRoot root;
  MAIN_DaemonPipe_Close();
  mkdir(root.Host("/customer").c_str(), 0755);
  const std::string path = root.Host("/customer/fifodeamon");

  // No pipe, then a pipe without a reader: refused at once, nothing waits.
  EXPECT_FALSE(MAIN_DaemonPipe_Send("ss http start!"));
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(MAIN_DaemonPipe_Send("ss http start!"));

  // The daemon opens its end: messages arrive whole, in order, without terminators.
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(MAIN_DaemonPipe_Send("ss http stop!"));
  EXPECT_TRUE(MAIN_DaemonPipe_Send("ss http start!"));
  EXPECT_EQ(ReadAvailable(reader), "ss http stop!ss http start!");

  // The daemon leaves (EPIPE, no signal) and returns: the next sends reopen.
  close(reader);
  EXPECT_FALSE(MAIN_DaemonPipe_Send("ss udhcpc stop!"));
  reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(MAIN_DaemonPipe_Send("ss udhcpc stop!"));
  EXPECT_EQ(ReadAvailable(reader), "ss udhcpc stop!");

  // A message that could not be written in one piece is refused whole.
  EXPECT_FALSE(MAIN_DaemonPipe_Send(std::string(PIPE_BUF + 1, 'x')));
  EXPECT_FALSE(MAIN_DaemonPipe_Send(""));
  EXPECT_EQ(ReadAvailable(reader), "");
  close(reader);
  MAIN_DaemonPipe_Close();
}

}  // namespace
