// The program's own console lines never wait on the console: a full one
// holds them in order (the part of a line it took left out), drops and
// counts what finds no room past the bound, and shows them once it reads.

#include "base/log_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/clock.h"

namespace tf {
namespace {

// A pipe of one page; `fill` fills it.
struct Console {
  explicit Console(bool fill) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    if (!fill) return;
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(512, '.');
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);
  }
  ~Console() {
    for (const int fd : ends)
      if (fd >= 0) ::close(fd);
  }
  // What came since the last read.
  std::string read() const {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
  int fd() const { return ends[1]; }

  int ends[2] = {-1, -1};
};

TEST(ConsoleLinesTest, AFullConsoleHoldsTheLinesInOrderAndCountsThoseBeyondTheBound) {
  {
    Console full(true);
    ASSERT_GE(full.fd(), 0);
    for (std::size_t i = 0; i < CONSOLE_HELD_LINES + 3; ++i) write_console_line(full.fd(), "line " + std::to_string(i));
    std::vector<std::string> held = take_held_console_lines(full.fd());
    EXPECT_EQ(full.read(), std::string(4096, '.'));
    ASSERT_EQ(held.size(), CONSOLE_HELD_LINES + 1);
    EXPECT_EQ(held.front(), "line 0");
    EXPECT_EQ(held[CONSOLE_HELD_LINES - 1], "line " + std::to_string(CONSOLE_HELD_LINES - 1));
    EXPECT_EQ(held.back(), "Console output dropped 3 line(s) while it fell behind");
    EXPECT_TRUE(take_held_console_lines(full.fd()).empty());
  }
  {
    // Held lines come first once the console reads, then a line of later.
    Console console(true);
    write_console_line(console.fd(), "one");
    write_console_line(console.fd(), "two");
    EXPECT_FALSE(drain_console_lines(system_clock().monotonic() + 0.05));
    EXPECT_EQ(console.read(), std::string(4096, '.'));
    write_console_line(console.fd(), "three");
    EXPECT_TRUE(drain_console_lines(system_clock().monotonic() + 5.0));
    EXPECT_EQ(console.read(), "one\ntwo\nthree\n");
    write_console_line(console.fd(), "four");
    EXPECT_EQ(console.read(), "four\n");
  }
  {
    // A line longer than the room: the console takes a part, the rest is held.
    Console console(false);
    const std::string line(6000, 'x');
    write_console_line(console.fd(), line);
    const std::vector<std::string> held = take_held_console_lines(console.fd());
    const std::string shown = console.read();
    ASSERT_GT(shown.size(), 0u);
    ASSERT_LT(shown.size(), line.size());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(shown + held.front(), line);
  }
}

}  // namespace
}  // namespace tf
