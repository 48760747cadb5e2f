/*
 * Pins the hand-written payload decoders and their encoders: client data, positions, placements,
 * class loadouts and voice data. Payloads exclude the packet id, which decode_runtime_packet takes
 * separately to choose a decoder. Malformed payloads raise DecodeError with an exact message,
 * whereas an id without a decoder yields an empty result. Fixed byte strings check the layouts,
 * and encode-then-decode round trips check that both directions agree.
 */
#include "protocol/hand_decoders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/conversions.h"

namespace tf::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An empty string means no DecodeError, which covers both a decoded payload and an id that was
// declined.
std::string decode_error(int id, const Bytes& payload) {
  try {
    decode_runtime_packet(id, payload);
  } catch (const DecodeError& e) {
    return e.what();
  }
  return "";
}

// The size must be at least 15, since the bytes up to index 14 are written unconditionally.
Bytes client_data(std::size_t size) {
  Bytes b(size, 0);
  b[0] = 0x10;  // loop 16
  // The low bits carry player 5 and the top bit turns the palette on.
  b[4] = 0x85;
  b[5] = 3;
  b[6] = 0x00, b[7] = 0x20;  // o_x 1.0
  b[13] = 0x91;              // up, jump, sprint
  b[14] = 0x81;              // primary, hover
  return b;
}

TEST(HandDecoders, RefusalsCarryTheirMessages) {
  Bytes loadout_no_ugc{1, 2, 0, 2, 5, 6, 1, 'a', 0};
  struct Case {
    int id;
    Bytes payload;
    std::string message;
  };
  // Some decoders demand an exact length and refuse one byte more, while others only set a
  // minimum. For id 13 the counts are checked against the bytes that remain: a loadout count of 3
  // with two bytes left fails, and so does a stray byte after a ugc_count of 0.
  const std::vector<Case> cases = {
      {4, Bytes(14, 0), "ClientData payload too short: 14"},
      {4, Bytes{}, "ClientData payload too short: 0"},
      {116, Bytes(5, 0), "PositionData payload too short: 5"},
      {104, Bytes(9, 0), "PlaceFlareBlock payload must be 10 bytes: 9"},
      {104, Bytes(11, 0), "PlaceFlareBlock payload must be 10 bytes: 11"},
      {87, Bytes(12, 0), "Place packet 87 payload must be 13 bytes: 12"},
      {87, Bytes(14, 0), "Place packet 87 payload must be 13 bytes: 14"},
      {1, Bytes(12, 0), "Place packet 1 payload must be 11 bytes: 12"},
      {97, Bytes(11, 0), "Place packet 97 payload must be 12 bytes: 11"},
      {13, Bytes{1, 2, 0}, "SetClassLoadout payload too short: 3"},
      {13, Bytes{1, 2, 0, 65}, "SetClassLoadout invalid loadout_count"},
      {13, Bytes{1, 2, 0, 3, 5, 6}, "SetClassLoadout invalid loadout_count"},
      {13, Bytes{1, 2, 0, 2, 5, 6}, "SetClassLoadout missing prefab_count"},
      {13, Bytes{1, 2, 0, 0, 65}, "SetClassLoadout invalid prefab_count"},
      {13, Bytes{1, 2, 0, 0, 1, 'a', 'b'}, "SetClassLoadout unterminated prefab"},
      {13, Bytes{1, 2, 0, 0, 2, 'a', 0}, "SetClassLoadout unterminated prefab"},
      {13, Bytes{1, 2, 0, 0, 0, 2, 9}, "SetClassLoadout invalid ugc_count"},
      {13, Bytes{1, 2, 0, 0, 0, 0, 9}, "SetClassLoadout invalid ugc_count"},
      {13, Bytes{1, 2, 0, 0, 0, 65}, "SetClassLoadout invalid ugc_count"},
      {103, Bytes{1, 2}, "VoiceData too short"},
      {103, Bytes{1, 3, 0, 9, 9}, "VoiceData truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.id, c.payload), c.message) << c.id;
  // This check proves that the call throws. The try block below would pass silently without an
  // exception and serves only to compare the message.
  EXPECT_THROW(decode_place_entity_payload(2, Bytes(11, 0)), DecodeError);
  try {
    decode_place_entity_payload(2, Bytes(11, 0));
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "Unsupported deployable packet id: 2");
  }
}

TEST(HandDecoders, ClientDataYawByLength) {
  const RuntimeClientData base = decode_client_data_payload(client_data(15));
  EXPECT_EQ(base.loop_count, 16);
  EXPECT_EQ(base.player_id, 5);
  EXPECT_TRUE(base.palette_enabled);
  EXPECT_EQ(base.tool_id, 3);
  EXPECT_EQ(base.o_x, 1.0F);
  EXPECT_TRUE(base.up && base.jump && base.sprint);
  EXPECT_FALSE(base.down || base.left || base.right || base.crouch || base.sneak);
  EXPECT_TRUE(base.primary && base.hover);
  EXPECT_FALSE(base.secondary || base.zoom || base.is_on_fire);
  EXPECT_EQ(base.input_flags, 0x91);
  EXPECT_EQ(base.action_flags, 0x81);

  const float f32_yaw = 12.5F;
  struct Case {
    std::size_t size;
    float yaw;
  };
  // The payload length selects the yaw form: none below 17 bytes, a 16-bit fixed value at 17 or
  // 18, and a 32-bit float from 19 on.
  for (const Case c :
       {Case{15, 0.0F}, Case{16, 0.0F}, Case{17, -2.0F}, Case{18, -2.0F}, Case{19, 12.5F}, Case{24, 12.5F}}) {
    Bytes b = client_data(c.size);
    if (c.size >= 17) b[15] = 0x80, b[16] = 0x80;  // fixed16 -2.0
    // Overwrites the fixed16 bytes set just above, so at 19 bytes or more the decoder has to read
    // the float.
    if (c.size >= 19) std::memcpy(&b[15], &f32_yaw, 4);
    EXPECT_EQ(decode_client_data_payload(b).weapon_deployment_yaw, c.yaw) << c.size;
  }
}

// Bit 15 is the sign and the rest is magnitude, not two's complement: fixed16 0x8040 is -(64 / 64)
// = -1.0. In orient16 both 0x2000 and 0x4000 decode to 1.0, and the encoder picks 0x4000, so
// decoding and re-encoding raw bytes may change them.
TEST(HandDecoders, SignMagnitudeValues) {
  struct Case {
    std::uint16_t raw;
    float value;
  };
  for (const Case c : {Case{0x2000, 1.0F}, Case{0x4000, 1.0F}, Case{0x6000, 2.0F}, Case{0xA000, -1.0F},
                       Case{0x1000, 0.5F}, Case{0x0000, 0.0F}}) {
    EXPECT_EQ(decode_orient16(c.raw), c.value) << c.raw;
  }
  EXPECT_EQ(decode_fixed16(64), 1.0F);
  EXPECT_EQ(decode_fixed16(0x8040), -1.0F);
  // These values are exactly representable in both formats, which is why plain equality works.
  for (double v : {0.0, 0.5, -0.25, 1.0, -1.0, 1.5, -2.0, 2.5}) {
    EXPECT_EQ(decode_orient16(encode_orient16(v)), static_cast<float>(v)) << v;
    EXPECT_EQ(decode_fixed16(encode_fixed16(v)), static_cast<float>(v)) << v;
  }
  EXPECT_EQ(encode_orient16(1.0), 0x4000);
  EXPECT_EQ(encode_orient16(-0.5), 0x9000);
}

TEST(HandDecoders, PositionDataLayouts) {
  // Three little-endian fixed16 values fill six bytes: 64 / 64 = 1.0, 0x8080 = -2.0 and 32 / 64 =
  // 0.5. The two 0xFF bytes after them are ignored.
  EXPECT_EQ(decode_position_data_payload(Bytes{64, 0, 0x80, 0x80, 0x20, 0, 0xFF, 0xFF}),
            (RuntimePositionData{1.0F, -2.0F, 0.5F}));
  const RuntimePositionData p{1.25F, 2.5F, -3.75F};
  EXPECT_EQ(decode_position_data_payload(encode_position_data_payload(p)), p);
}

TEST(HandDecoders, PlacePackets) {
  // Loop count in four bytes, player, three 16-bit coordinates, then yaw as fixed16: 0x0080 is 128
  // / 64 = 2.0.
  Bytes mg{9, 0, 0, 0, 4, 10, 0, 20, 0, 30, 0, 0x80, 0x00};
  const RuntimePlaceEntity d = decode_place_entity_payload(87, mg);
  EXPECT_EQ(d.loop_count, 9);
  EXPECT_EQ(d.player_id, 4);
  EXPECT_EQ(d.x, 10);
  EXPECT_EQ(d.y, 20);
  EXPECT_EQ(d.z, 30);
  EXPECT_EQ(d.yaw, 2.0F);
  EXPECT_EQ(d.face, std::nullopt);
  EXPECT_EQ(d.ugc_item_id, std::nullopt);

  // The id alone decides which optional fields exist after decoding. The entity leaves them unset,
  // yet id 1 comes back with a face and no player. The 511 needs both coordinate bytes, and -7
  // shows that the loop count stays signed.
  for (int id : {1, 87, 88, 89, 90, 91, 92, 97}) {
    RuntimePlaceEntity e;
    e.layout_id = id;
    e.loop_count = -7;
    e.x = 511;
    e.y = 2;
    e.z = 239;
    const Bytes encoded = encode_place_entity_payload(e);
    const RuntimePlaceEntity back = decode_place_entity_payload(id, encoded);
    EXPECT_EQ(back.x, 511);
    EXPECT_EQ(back.z, 239);
    EXPECT_EQ(back.loop_count, -7);
    EXPECT_EQ(back.face.has_value(), id == 1 || id == 90 || id == 92) << id;
    EXPECT_EQ(back.player_id.has_value(), id != 1 && id != 92 && id != 97) << id;
    EXPECT_EQ(back.placing.has_value(), id == 97) << id;
  }
  const RuntimePlaceFlareBlock flare{77, 1, 2, 3};
  EXPECT_EQ(decode_place_flare_block_payload(encode_place_flare_block_payload(flare)), flare);
}

TEST(HandDecoders, SetClassLoadoutTails) {
  // Ends right after the prefab list, so the ugc tail is missing altogether. That is valid and
  // means no tools, but once a count is present it must match the remaining bytes exactly.
  const Bytes prefix{1, 2, 1, 2, 5, 6, 1, 'w', 'a', 'l', 'l', 0};
  auto with = [&](Bytes tail) {
    Bytes b = prefix;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const RuntimeSetClassLoadout none = decode_set_class_loadout_payload(prefix);
  EXPECT_EQ(none.player_id, 1);
  EXPECT_EQ(none.class_id, 2);
  EXPECT_EQ(none.instant, 1);
  EXPECT_EQ(none.loadout, (Bytes{5, 6}));
  EXPECT_EQ(none.prefabs, std::vector<std::string>{"wall"});
  EXPECT_TRUE(none.ugc_tools.empty());
  EXPECT_TRUE(decode_set_class_loadout_payload(with({0})).ugc_tools.empty());
  EXPECT_EQ(decode_set_class_loadout_payload(with({2, 7, 8})).ugc_tools, (Bytes{7, 8}));
  EXPECT_THROW(decode_set_class_loadout_payload(with({2, 7})), DecodeError);
  EXPECT_THROW(decode_set_class_loadout_payload(with({0, 9})), DecodeError);

  // The invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8, and the text after it survives
  // instead of the packet being refused.
  Bytes bad_utf8{0, 1, 0, 0, 1, 0xFF, 'x', 0};
  EXPECT_EQ(decode_set_class_loadout_payload(bad_utf8).prefabs, std::vector<std::string>{"\xEF\xBF\xBDx"});

  RuntimeSetClassLoadout full = decode_set_class_loadout_payload(with({2, 7, 8}));
  EXPECT_EQ(decode_set_class_loadout_payload(encode_set_class_loadout_payload(full)), full);
}

TEST(HandDecoders, VoiceDataKeepsRawBytesAndIgnoresExtra) {
  // The size field (2, 0) bounds the data, so the zero byte inside is kept and the trailing 0xAA
  // is dropped.
  const RuntimeVoiceData v = decode_voice_data_payload(Bytes{3, 2, 0, 0xFF, 0x00, 0xAA});
  EXPECT_EQ(v.player_id, 3);
  EXPECT_EQ(v.data_size, 2);
  EXPECT_EQ(v.data, (Bytes{0xFF, 0x00}));
  EXPECT_EQ(decode_voice_data_payload(encode_voice_data_payload(v)), v);
}

TEST(HandDecoders, OtherIdsDecline) {
  // Declining doesn't depend on the payload, so an empty one raises no error here.
  EXPECT_EQ(decode_runtime_packet(49, Bytes{1, 2, 3}), std::nullopt);
  EXPECT_EQ(decode_runtime_packet(0, Bytes{}), std::nullopt);
  EXPECT_TRUE(has_runtime_decoder(4));
  EXPECT_TRUE(has_runtime_decoder(97));
  EXPECT_FALSE(has_runtime_decoder(49));
  // Starts from a payload without yaw and then sets one, so the encoder has to write the longer
  // form for equality to hold.
  RuntimeClientData d = decode_client_data_payload(client_data(15));
  d.weapon_deployment_yaw = 3.5F;
  EXPECT_EQ(decode_client_data_payload(encode_client_data_payload(d)), d);
}

}  // namespace
}  // namespace tf::protocol
