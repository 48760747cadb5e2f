// Every packet's bytes as the codec wrote them when the table was made: a
// default packet and two samples of each. Any change of layout, width or
// order shows up here, packet by packet.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hex.h"
#include "protocol/packet_table.h"

namespace tf::protocol {
namespace {

struct Golden {
  int id;
  std::uint32_t seed;
  std::string_view hex;
};

constexpr Golden GOLDEN[] = {
#include "packet_golden.inc"
};

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(PacketGolden, EveryPacketKeepsItsBytes) {
  std::set<int> covered;
  for (const Golden& g : GOLDEN) {
    const PacketInfo* info = find_packet(g.id);
    ASSERT_NE(info, nullptr) << g.id;
    const auto packet = g.seed == 0 ? info->make() : make_sample_packet(g.id, g.seed);
    EXPECT_EQ(hex_lower(packet->generate()), g.hex) << info->name << " seed " << g.seed;
    covered.insert(g.id);
  }
  EXPECT_EQ(covered.size(), all_packets().size());
}

TEST(PacketGolden, RecordedBytesReadBackAndWriteTheSame) {
  for (const Golden& g : GOLDEN) {
    const std::vector<std::uint8_t> bytes = from_hex(g.hex);
    ASSERT_FALSE(bytes.empty());
    const auto packet = decode_packet(g.id, std::span(bytes).subspan(1));
    ASSERT_NE(packet, nullptr) << g.id;
    EXPECT_EQ(hex_lower(packet->generate()), g.hex) << packet->packet_name() << " seed " << g.seed;
  }
}

}  // namespace
}  // namespace tf::protocol
