/*
 * Feeds each libFuzzer input to the shared navigation cache check.
 */
#include "fuzz/botnav_cache_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_botnav_cache(data, size);
  return 0;
}
