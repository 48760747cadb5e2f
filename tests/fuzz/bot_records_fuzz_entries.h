#pragma once

// Entry logic of the boundary-record fuzz target: the decoder must refuse bad
// bytes with RecordDecodeError, never read out of bounds or allocate what the
// bytes cannot back, and a record it accepts must encode back to the very same
// bytes (the form is canonical). The libFuzzer target and the corpus test in
// tests/bots/records call the same function.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bots/records/record_codec.h"

namespace tf::fuzz {

inline void bot_records_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

inline void fuzz_bot_records(const std::uint8_t* data, std::size_t size) {
  const bots::ByteView input(data, size);
  const bots::Bytes original(input.begin(), input.end());
  try {
    const bots::WorkerInput record = bots::decode_worker_input(input);
    bot_records_check(bots::encode_worker_input(record) == original, "an input record does not encode back");
  } catch (const bots::RecordDecodeError&) {
  }
  try {
    const bots::WorkerOutput record = bots::decode_worker_output(input);
    bot_records_check(bots::encode_worker_output(record) == original,
                      "an output record does not encode back");
  } catch (const bots::RecordDecodeError&) {
  }
}

}  // namespace tf::fuzz
