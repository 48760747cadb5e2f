/*
 * Passes each libFuzzer input to the hand-decoder check; a broken run aborts or crashes.
 */
#include "fuzz/protocol_fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tf::fuzz::fuzz_hand_decoders(data, size);
  return 0;
}
