#include "bots/runtime/background_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace tf::bots {

// On Linux the nice value of "process 0" is the calling thread's own.
void yield_to_the_gameplay_thread() {
  const sched_param batch{};
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(nice + BACKGROUND_NICE_STEPS, 19));
}

}  // namespace tf::bots
