#include "base/program_start.h"
#include "core/launcher.h"

int main(int argc, char** argv) {
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  return tf::launcher_main(argc, argv);
}
