/*
 * Gives each libFuzzer input to the column-mask parser and capacity count checks.
 */
#include "fuzz/ugc_capacity_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_ugc_capacity(data, size);
  return 0;
}
