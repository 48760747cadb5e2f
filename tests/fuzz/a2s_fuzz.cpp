#include "fuzz/a2s_fuzz_entries.h"

#include "base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every query logs a debug line; the fuzzer needs none of them.
  tf::set_log_level(tf::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_a2s(data, size);
  return 0;
}
