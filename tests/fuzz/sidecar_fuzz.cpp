#include "fuzz/sidecar_fuzz_entries.h"

#include "base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A refused file is expected here; its warning line would only slow the run.
  tf::set_log_level(tf::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_sidecar(data, size);
  return 0;
}
