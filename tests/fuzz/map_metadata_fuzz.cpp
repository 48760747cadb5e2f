/*
 * Runs each libFuzzer input through both metadata readers and the layout checks.
 */
#include "fuzz/map_metadata_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_map_metadata(data, size);
  return 0;
}
