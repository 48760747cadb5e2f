/*
 * Settles streams and pipes, then exits with tutorial_main's result.
 */
#include "base/program_start.h"
#include "creator/tutorial_launcher.h"

int main(int argc, char** argv) {
  tf::settle_standard_streams();
  tf::ignore_broken_pipes();
  return tf::tutorial_main(argc, argv);
}
