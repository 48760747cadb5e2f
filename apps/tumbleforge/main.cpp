#include "core/launcher.h"

int main(int argc, char** argv) {
  return tf::launcher_main(argc, argv);
}
