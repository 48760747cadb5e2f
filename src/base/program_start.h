#pragma once

// What every program does first thing in main, before it opens anything or
// writes a line.

namespace tf {

// Opens /dev/null on each of the standard streams 0, 1 and 2 that is
// closed. A program started with one closed would otherwise give its number
// to the first file it opens, and what it means for the console (or reads
// as its input) would go there.
void settle_standard_streams();

// A console, pipe or socket whose reader is gone answers a write with EPIPE
// instead of ending the process: a lost console costs its lines only.
// Children get the default action back (spawn_child resets every signal).
void ignore_broken_pipes();

}  // namespace tf
