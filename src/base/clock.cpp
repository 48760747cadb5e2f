#include "base/clock.h"

#include <chrono>

namespace tf {

double SystemClock::wall() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Never destroyed: a worker or bridge thread that outlives the server's stop
// may still read it while the process exits.
const Clock& system_clock() {
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace tf
