#include "bots/brain/worker_loop.h"

int main(int argc, char** argv) {
  return tf::bots::worker_program_main(argc, argv);
}
