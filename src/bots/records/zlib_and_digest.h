#pragma once

// The compression and digest primitives of the bot boundary: zlib streams
// (RFC 1950) with a bounded inflate, and BLAKE2s with a 16-byte digest.

#include <array>
#include <cstddef>
#include <cstdint>

#include "bots/records/map_records.h"

namespace tf::bots {

using Digest128 = std::array<std::uint8_t, 16>;

// BLAKE2s with a 16-byte digest, no key, salt or personalisation.
Digest128 blake2s_128(ByteView data);

// One zlib stream of the data at the given level (0..9).
Bytes zlib_deflate(ByteView data, int level);

struct BoundedInflate {
  Bytes output;              // at most the limit given
  bool valid = true;         // false: the stream is malformed
  bool ended = false;        // the stream's end was reached
  std::size_t consumed = 0;  // input bytes read, up to the stream's end
};

// Inflates one zlib stream, producing at most max_output bytes; it stops there
// rather than grow, so a forged stream cannot ask for more memory. The output
// is allocated once up front when expected_output (a size the caller has
// already bounded) is given, and grows with the stream otherwise.
BoundedInflate zlib_inflate_bounded(ByteView stream, std::size_t max_output, std::size_t expected_output = 0);

}  // namespace tf::bots
