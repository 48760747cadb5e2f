// Per-packet costs of the wire path: one inbound ClientData from frame to
// record, and one outbound snapshot part of the largest unfragmented size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "protocol/framing.h"
#include "protocol/hand_decoders.h"
#include "protocol/session_ticket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The frame is built once, outside the timing, and the loop undoes the layers in reverse: prefix
// off, mask off, then decode.
void BM_InboundClientData(benchmark::State& state) {
  const Bytes key{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  tf::protocol::RuntimeClientData data;
  data.loop_count = 123456;
  data.player_id = 7;
  data.o_x = 0.5F;
  data.up = true;
  data.weapon_deployment_yaw = 12.0F;
  // The packet id leads the body and is masked with it, so packet[0] in the loop is readable only
  // after apply_mask.
  Bytes body{4};
  const Bytes payload = tf::protocol::encode_client_data_payload(data);
  body.insert(body.end(), payload.begin(), payload.end());
  Bytes frame{tf::protocol::PREFIX_DEFAULT};
  const Bytes masked = tf::protocol::masked(body, key);
  frame.insert(frame.end(), masked.begin(), masked.end());

  for (auto _ : state) {
    // A separate buffer for each pass: the mask is removed in place, and the frame must stay
    // masked for the next iteration.
    Bytes packet = tf::protocol::unframe_packet(frame);
    tf::protocol::apply_mask(packet, key);
    auto decoded = tf::protocol::decode_runtime_packet(packet[0], std::span(packet).subspan(1));
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_InboundClientData);

void BM_FrameSnapshotPart(benchmark::State& state) {
  Bytes part(static_cast<std::size_t>(tf::protocol::max_unframed_payload(1372)));
  // The cast wraps modulo 256, so byte 9 is 279 - 256 = 23, and the content varies instead of
  // repeating one value.
  for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(i * 31);
  part[0] = 2;
  Bytes framed;
  for (auto _ : state) {
    // Clearing a vector keeps its capacity, so later passes can reuse the storage from the first.
    framed.clear();
    tf::protocol::frame_packet_into(part, tf::protocol::PREFIX_DEFAULT, framed);
    benchmark::DoNotOptimize(framed.data());
  }
  // Throughput counts the payload bytes, not the framing added to them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(part.size()));
}
BENCHMARK(BM_FrameSnapshotPart);

// Counterpart to the reused buffer above: each pass gets a new vector from frame_packet, so its
// allocation and release are part of the measured time.
void BM_FrameSnapshotPartFreshBuffer(benchmark::State& state) {
  Bytes part(1329, 0x55);
  part[0] = 2;
  for (auto _ : state) {
    Bytes framed = tf::protocol::frame_packet(part);
    benchmark::DoNotOptimize(framed.data());
  }
}
BENCHMARK(BM_FrameSnapshotPartFreshBuffer);

}  // namespace
