#include "bots/records/zlib_and_digest.h"

#include <blake2.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tf::bots {

Digest128 blake2s_128(ByteView data) {
  Digest128 out{};
  if (blake2s(out.data(), data.data(), nullptr, out.size(), data.size(), 0) != 0)
    throw std::runtime_error("BLAKE2s digest failed");
  return out;
}

Bytes zlib_deflate(ByteView data, int level) {
  if (data.size() > std::numeric_limits<uLong>::max()) throw std::length_error("zlib input is too large");
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  const int rc = compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

BoundedInflate zlib_inflate_bounded(ByteView stream, std::size_t max_output, std::size_t expected_output) {
  BoundedInflate result;
  // Growing a multi-megabyte buffer step by step copies it and faults in
  // fresh pages at every doubling.
  result.output.reserve(std::min(expected_output, max_output));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("zlib inflate could not start");
  // Output grows as the stream produces it, never beyond the limit, so a
  // declared size is not trusted with an allocation up front.
  constexpr std::size_t STEP = 1 << 16;
  std::size_t offset = 0;
  z.next_in = const_cast<Bytef*>(stream.data());
  while (true) {
    const std::size_t in_left = stream.size() - offset;
    const auto in_now = static_cast<uInt>(std::min<std::size_t>(in_left, std::numeric_limits<uInt>::max()));
    z.next_in = const_cast<Bytef*>(stream.data() + offset);
    z.avail_in = in_now;
    const std::size_t produced = result.output.size();
    const std::size_t room = std::min(STEP, max_output - produced);
    result.output.resize(produced + room);
    z.next_out = result.output.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    offset += in_now - z.avail_in;
    result.output.resize(produced + (room - z.avail_out));
    if (rc == Z_STREAM_END) {
      result.ended = true;
      break;
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      result.valid = false;
      break;
    }
    // Z_OK or Z_BUF_ERROR: stop when no progress is possible any more.
    const bool out_full = result.output.size() >= max_output;
    const bool in_done = offset >= stream.size();
    if (out_full || (in_done && z.avail_out != 0) || (rc == Z_BUF_ERROR && room == 0)) break;
    if (rc == Z_BUF_ERROR && in_done) break;
  }
  result.consumed = offset;
  inflateEnd(&z);
  return result;
}

}  // namespace tf::bots
