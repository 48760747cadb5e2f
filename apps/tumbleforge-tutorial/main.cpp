#include "creator/tutorial_launcher.h"

int main(int argc, char** argv) {
  return tf::tutorial_main(argc, argv);
}
