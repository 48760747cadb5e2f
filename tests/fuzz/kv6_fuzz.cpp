/*
 * Feeds each libFuzzer input to the KV6 read, write and reread check.
 */
#include "fuzz/kv6_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_kv6(data, size);
  return 0;
}
