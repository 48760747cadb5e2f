#include "fuzz/config_fuzz_entries.h"

#include "base/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Unknown keys and weak passwords warn on every load; the lines would only slow the run.
  tf::set_log_level(tf::LogLevel::critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_config(data, size);
  return 0;
}
