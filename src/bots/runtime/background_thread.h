#pragma once

// Threads the gameplay thread starts for long work: the thread host's bot
// worker, a map snapshot build, the construct loader. The scheduler tends to
// put a new thread on the core of the thread that made it, and one that
// starts a long computation at once then runs in the tick's place for a whole
// time slice. Each of these threads calls this first: as a batch thread a few
// nice steps below the server it hands the core back as soon as the gameplay
// thread wants it, and moves to a free one. Where the system refuses, the
// thread runs as it is.

namespace tf::bots {

// How far below the server's nice value such a thread runs: enough to yield,
// not so far that a busy machine starves the bots.
inline constexpr int BACKGROUND_NICE_STEPS = 5;

// Lowers the calling thread only; the server's other threads keep theirs.
void yield_to_the_gameplay_thread();

}  // namespace tf::bots
