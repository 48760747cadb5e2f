// TumbleforgeServer: the desktop host window beside the console server.

#include "base/program_start.h"
#include "host/ui/startup.h"

int main(int argc, char** argv) {
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  return tf::host::ui::main_entry(argc, argv);
}
