#include "core/launcher.h"

#include <cstdio>

namespace tf {

int launcher_main(int, char**) {
  std::puts("Tumbleforge");
  return 0;
}

}  // namespace tf
