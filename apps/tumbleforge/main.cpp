#include "base/program_start.h"
#include "core/launcher.h"
#include "runtime/console_relay.h"

int main(int argc, char** argv) {
  // Before anything else: this may be the process its server started as its console relay.
  tf::run_console_relay_if_asked(argc, argv);
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  return tf::launcher_main(argc, argv);
}
