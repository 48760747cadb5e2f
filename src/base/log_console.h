#pragma once

// The program's own lines for the console (standard output or error) while
// no log runtime writes it: the log's lines before it is set up, a start's
// failure, the fleet supervisor's reports. A line never waits on the
// console: it is written at once as far as the console takes it without
// waiting, and what is left is held, in order, for the next line, the log's
// console output or the end of the process. A console that takes nothing
// for long loses the lines that find no room in what is held; they are
// counted and noted on it once it takes lines again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// open_console_without_waiting, which the log's own console output uses too.
#include "base/non_blocking_writer.h"

namespace tf {

// The most a stream holds; a line past either bound is dropped and counted.
inline constexpr std::size_t CONSOLE_HELD_LINES = 1024;
inline constexpr std::size_t CONSOLE_HELD_BYTES = 1u << 20;
// How long the end of the process waits for a console to take what is held.
inline constexpr double CONSOLE_EXIT_DRAIN_SECONDS = 2.0;

// One line (without its break) for the console on `fd`: written now as far
// as it takes it without waiting, after what is held for it; the rest held.
void write_console_line(int fd, std::string_view text);

// Writes what is held as far as each console takes it without waiting.
void flush_console_lines();

// Writes what is held, waiting for room until `deadline` (seconds on the
// system clock's monotonic scale); true when nothing is left held.
bool drain_console_lines(double deadline);

// Takes away what is held for `fd`, in order, each without its line break
// (the part of a line written already left out, a note of dropped lines in
// its place): the log's own console output shows them before its lines.
std::vector<std::string> take_held_console_lines(int fd);

}  // namespace tf
