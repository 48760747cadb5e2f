#include "creator/ugc_launcher.h"

int main(int argc, char** argv) {
  return tf::map_creator_main(argc, argv);
}
