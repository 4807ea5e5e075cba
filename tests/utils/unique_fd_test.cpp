// The one owner of a file descriptor: every way an owner lets go closes the descriptor exactly
// once, and a move or a release hands it on without closing it. Closure is seen through a pipe
// (its reader gets end-of-file only once every write end is closed), which does not depend on
// descriptor numbers being reused.
#include "utils/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace papyrel::utils {
namespace {

struct Pipe {
  UniqueFd read_end;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return Pipe{UniqueFd(fds[0]), fds[1]};
}

// True when every write end of the pipe is closed (read answers end-of-file, not "would block").
bool writer_closed(const UniqueFd& read_end) {
  char c;
  return ::read(read_end.get(), &c, 1) == 0;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, EveryWayOfLettingGoClosesTheDescriptor) {
  struct Case {
    const char* name;
    std::function<void(std::optional<UniqueFd>&)> let_go;
  };
  const Case cases[] = {
      {"destroyed", [](std::optional<UniqueFd>& owner) { owner.reset(); }},
      {"reset to nothing", [](std::optional<UniqueFd>& owner) { owner->reset(); }},
      {"reset to another descriptor",
       [](std::optional<UniqueFd>& owner) { owner->reset(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }},
      {"assigned over", [](std::optional<UniqueFd>& owner) { *owner = UniqueFd(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = make_pipe();
    std::optional<UniqueFd> owner(std::in_place, pipe.write_end);
    ASSERT_FALSE(writer_closed(pipe.read_end));
    c.let_go(owner);
    EXPECT_TRUE(writer_closed(pipe.read_end));
    if (owner) {
      EXPECT_NE(owner->get(), pipe.write_end);
    }
  }
}

TEST(UniqueFd, MoveAndReleaseHandTheDescriptorOnWithoutClosingIt) {
  Pipe pipe = make_pipe();
  UniqueFd second;
  {
    UniqueFd first(pipe.write_end);
    second = std::move(first);
    EXPECT_FALSE(first.valid());
    UniqueFd third(std::move(second));
    EXPECT_FALSE(second.valid());
    second = std::move(third);
  }
  ASSERT_TRUE(second.valid());
  EXPECT_EQ(second.get(), pipe.write_end);
  EXPECT_FALSE(writer_closed(pipe.read_end));
  ASSERT_EQ(::write(second.get(), "x", 1), 1);

  const int fd = second.release();
  EXPECT_EQ(fd, pipe.write_end);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(second.get(), -1);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
  char c;
  ASSERT_EQ(::read(pipe.read_end.get(), &c, 1), 1);
  EXPECT_TRUE(writer_closed(pipe.read_end));
}

TEST(UniqueFd, TakingTheDescriptorAlreadyHeldOrItselfKeepsItOpen) {
  Pipe pipe = make_pipe();
  UniqueFd owner(pipe.write_end);
  owner.reset(pipe.write_end);
  EXPECT_TRUE(is_open(pipe.write_end));
  UniqueFd& alias = owner;
  owner = std::move(alias);
  EXPECT_EQ(owner.get(), pipe.write_end);
  EXPECT_FALSE(writer_closed(pipe.read_end));
}

}  // namespace
}  // namespace papyrel::utils
