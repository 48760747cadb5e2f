/*
 * Settles streams and pipes, then exits with map_creator_main's result.
 */
#include "base/program_start.h"
#include "creator/ugc_launcher.h"

int main(int argc, char** argv) {
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  return tf::map_creator_main(argc, argv);
}
