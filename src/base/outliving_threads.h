#pragma once

// Threads the server lets go on past its stop instead of waiting for them: a
// map snapshot build or a refuge load still running, a worker or bridge that
// would not end in time, a helper that frees replaced maps, the update check.
// Each holds a token for as long as it runs. While one is alive the process
// must not end by destroying its statics, which such a thread may still read;
// `end_process` ends it without them then.

#include <memory>

namespace tf {

// Counts the calling thread as one that may outlive the stop until the last
// copy is dropped; capture it in the thread's function.
std::shared_ptr<const void> hold_outliving_thread();

// Threads holding a token now.
int outliving_threads();

// The process's last step: `status` as its exit status, by a normal return
// from main when no token is held, or else, with the standard streams
// flushed, at once, without running the destructors of statics.
int end_process(int status);

}  // namespace tf
