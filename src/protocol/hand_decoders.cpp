/*
 * Converts packets with irregular layouts between payload bytes and plain records. A payload
 * starts after the id byte; decode_runtime_packet picks the decoder by id, and each decoder has an
 * encoder that writes the same fields in the same order. Malformed lengths and counts end in
 * DecodeError. The placement packets share one decoder and one encoder, both driven by a table of
 * layouts. Where a decoder accepts a float and a 16-bit form, the encoder writes the float.
 */
#include "protocol/hand_decoders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8_check.h"
#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/conversions.h"

namespace tf::protocol {

namespace {

// 4 bytes of loop count, 1 of player id, 1 of tool id, 6 of orientation and 3 single bytes make
// 15. The yaw at the end may be missing and is not counted.
constexpr std::size_t CLIENT_DATA_MIN_BYTES = 15;
constexpr std::size_t POSITION_DATA_FLOAT_BYTES = 12;
constexpr std::size_t POSITION_DATA_FIXED_BYTES = 6;
constexpr std::size_t PLACE_FLARE_BLOCK_BYTES = 10;

// Describes one placement payload. Loop count and three 16-bit coordinates take 10 bytes in each
// of them; player_id and face add 1 byte each, yaw and ugc add 2 each.
struct PlaceLayout {
  int packet_id;
  std::size_t size;
  bool player_id;
  bool face;
  bool yaw;
  bool ugc;
};

// The size must equal what the flags add up to, since the decoder checks the size and then reads
// by the flags: id 87 has player_id and yaw, so 10 + 1 + 2 = 13. A new row also makes its id known
// to has_runtime_decoder and decode_runtime_packet.
constexpr std::array<PlaceLayout, 8> PLACE_LAYOUTS = {{
    {1, 11, false, true, false, false},   // PlaceDynamite
    {87, 13, true, false, true, false},   // PlaceMG
    {88, 13, true, false, true, false},   // PlaceRocketTurret
    {89, 11, true, false, false, false},  // PlaceLandmine
    {90, 12, true, true, false, false},   // PlaceMedPack
    {91, 11, true, false, false, false},  // PlaceRadarStation
    {92, 11, false, true, false, false},  // PlaceC4
    {97, 12, false, false, false, true},  // PlaceUGC
}};

// The pointer leads into the static table, so it stays valid for callers; null means that the id
// has no row.
const PlaceLayout* find_place_layout(int packet_id) {
  const auto it = std::find_if(PLACE_LAYOUTS.begin(), PLACE_LAYOUTS.end(),
                               [&](const PlaceLayout& l) { return l.packet_id == packet_id; });
  return it == PLACE_LAYOUTS.end() ? nullptr : &*it;
}

bool bit(int flags, int n) {
  return ((flags >> n) & 1) != 0;
}

}  // namespace

RuntimeClientData decode_client_data_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < CLIENT_DATA_MIN_BYTES) {
    throw DecodeError(fmt::format("ClientData payload too short: {}", payload.size()));
  }
  ByteReader r(payload);
  RuntimeClientData d;
  d.loop_count = r.read_int();
  const std::uint8_t id_byte = r.read_byte();
  // One byte carries two fields: 0x85 gives player 5 with the palette enabled.
  d.player_id = id_byte & 0x7F;
  d.palette_enabled = (id_byte & 0x80) != 0;
  d.tool_id = r.read_byte();
  d.o_x = decode_orient16(r.read_uint16());
  d.o_y = decode_orient16(r.read_uint16());
  d.o_z = decode_orient16(r.read_uint16());
  d.ooo = r.read_byte();
  d.input_flags = r.read_byte();
  d.action_flags = r.read_byte();
  const int in = d.input_flags;
  // These bit numbers must match the positions in the arrays of encode_client_data_payload, or a
  // decoded record would encode to different flags.
  d.up = bit(in, 0), d.down = bit(in, 1), d.left = bit(in, 2), d.right = bit(in, 3);
  d.jump = bit(in, 4), d.crouch = bit(in, 5), d.sneak = bit(in, 6), d.sprint = bit(in, 7);
  const int act = d.action_flags;
  d.primary = bit(act, 0), d.secondary = bit(act, 1), d.zoom = bit(act, 2), d.can_pickup = bit(act, 3);
  d.can_display_weapon = bit(act, 4), d.is_on_fire = bit(act, 5), d.is_weapon_deployed = bit(act, 6);
  d.hover = bit(act, 7);
  // The total length picks the form: 19 bytes or more hold a float, 17 or 18 a 16-bit value, and
  // with 15 or 16 the yaw keeps its default. The longer form is tested first because it would pass
  // the shorter test too.
  if (r.remaining() >= 4) {
    d.weapon_deployment_yaw = r.read_float();
  } else if (r.remaining() >= 2) {
    d.weapon_deployment_yaw = decode_fixed16(r.read_uint16());
  }
  return d;
}

RuntimePositionData decode_position_data_payload(std::span<const std::uint8_t> payload) {
  ByteReader r(payload);
  // As with the yaw above, the longer form has to be tested first. A payload of 8 bytes is read in
  // the 16-bit form and its last 2 bytes are ignored.
  if (payload.size() >= POSITION_DATA_FLOAT_BYTES) {
    const float x = r.read_float();
    const float y = r.read_float();
    return {x, y, r.read_float()};
  }
  if (payload.size() >= POSITION_DATA_FIXED_BYTES) {
    const float x = decode_fixed16(r.read_uint16());
    const float y = decode_fixed16(r.read_uint16());
    return {x, y, decode_fixed16(r.read_uint16())};
  }
  throw DecodeError(fmt::format("PositionData payload too short: {}", payload.size()));
}

RuntimePlaceFlareBlock decode_place_flare_block_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() != PLACE_FLARE_BLOCK_BYTES) {
    throw DecodeError(fmt::format("PlaceFlareBlock payload must be 10 bytes: {}", payload.size()));
  }
  ByteReader r(payload);
  RuntimePlaceFlareBlock d;
  d.loop_count = r.read_int();
  d.x = r.read_uint16();
  d.y = r.read_uint16();
  d.z = r.read_uint16();
  return d;
}

RuntimePlaceEntity decode_place_entity_payload(int packet_id, std::span<const std::uint8_t> payload) {
  const PlaceLayout* layout = find_place_layout(packet_id);
  if (layout == nullptr) throw DecodeError(fmt::format("Unsupported deployable packet id: {}", packet_id));
  // The size has to match exactly, so the reads below use up the payload to its last byte.
  if (payload.size() != layout->size) {
    throw DecodeError(
        fmt::format("Place packet {} payload must be {} bytes: {}", packet_id, layout->size, payload.size()));
  }
  ByteReader r(payload);
  RuntimePlaceEntity d;
  // Kept so that encode_place_entity_payload can find the same layout again.
  d.layout_id = packet_id;
  d.loop_count = r.read_int();
  // Fields that the layout lacks are not read and keep the record's default.
  if (layout->player_id) d.player_id = r.read_byte();
  d.x = r.read_uint16();
  d.y = r.read_uint16();
  d.z = r.read_uint16();
  if (layout->face) d.face = r.read_byte();
  if (layout->yaw) d.yaw = decode_fixed16(r.read_uint16());
  if (layout->ugc) {
    d.ugc_item_id = r.read_byte();
    d.placing = r.read_byte();
  }
  return d;
}

RuntimePlaceEntity empty_place_entity(int packet_id) {
  const PlaceLayout* layout = find_place_layout(packet_id);
  if (layout == nullptr) throw DecodeError(fmt::format("Unsupported deployable packet id: {}", packet_id));
  // Zeros of the right length pass through the normal decoder, so the fields set in the record are
  // those a real packet of this id would set.
  const std::vector<std::uint8_t> zeros(layout->size, 0);
  return decode_place_entity_payload(packet_id, zeros);
}

RuntimeSetClassLoadout decode_set_class_loadout_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4)
    throw DecodeError(fmt::format("SetClassLoadout payload too short: {}", payload.size()));
  ByteReader r(payload);
  RuntimeSetClassLoadout d;
  d.player_id = r.read_byte();
  d.class_id = r.read_byte();
  d.instant = r.read_byte();
  const std::size_t loadout_count = r.read_byte();
  // The count must also fit in the bytes left, so the read below cannot run short.
  if (loadout_count > LOADOUT_LIST_LIMIT || loadout_count > r.remaining()) {
    throw DecodeError("SetClassLoadout invalid loadout_count");
  }
  d.loadout = r.read(loadout_count);
  if (r.remaining() == 0) throw DecodeError("SetClassLoadout missing prefab_count");
  const std::size_t prefab_count = r.read_byte();
  if (prefab_count > LOADOUT_LIST_LIMIT) throw DecodeError("SetClassLoadout invalid prefab_count");
  for (std::size_t i = 0; i < prefab_count; ++i) {
    // A string that runs off the end raises NoDataLeft; it is turned into DecodeError so that this
    // fault reaches the caller like the other malformed inputs here.
    try {
      d.prefabs.push_back(replace_invalid_utf8(r.read_string()));
    } catch (const NoDataLeft&) {
      throw DecodeError("SetClassLoadout unterminated prefab");
    }
  }
  // The last list may be missing altogether: the bytes 07 02 00 01 05 00 give player 7, class 2, a
  // loadout of one item 5 and no prefabs, and end here.
  if (r.remaining() == 0) return d;
  const std::size_t ugc_count = r.read_byte();
  // The count has to equal the bytes left, not just fit in them, so nothing may follow this list.
  if (ugc_count > LOADOUT_LIST_LIMIT || ugc_count != r.remaining()) {
    throw DecodeError("SetClassLoadout invalid ugc_count");
  }
  d.ugc_tools = r.read(ugc_count);
  return d;
}

RuntimeVoiceData decode_voice_data_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) throw DecodeError("VoiceData too short");
  ByteReader r(payload);
  RuntimeVoiceData d;
  d.player_id = r.read_byte();
  d.data_size = r.read_uint16();
  // A payload shorter than announced is refused, while bytes past data_size are ignored.
  if (r.remaining() < static_cast<std::size_t>(d.data_size)) throw DecodeError("VoiceData truncated");
  d.data = r.read(static_cast<std::size_t>(d.data_size));
  return d;
}

bool has_runtime_decoder(int packet_id) {
  // These ids repeat the cases of decode_runtime_packet, so a decoder added there needs its id
  // here as well.
  return packet_id == 4 || packet_id == 13 || packet_id == 103 || packet_id == 104 || packet_id == 116 ||
         find_place_layout(packet_id) != nullptr;
}

std::optional<RuntimePacket> decode_runtime_packet(int packet_id, std::span<const std::uint8_t> payload) {
  switch (packet_id) {
    case 4:
      return decode_client_data_payload(payload);
    case 13:
      return decode_set_class_loadout_payload(payload);
    case 103:
      return decode_voice_data_payload(payload);
    case 104:
      return decode_place_flare_block_payload(payload);
    case 116:
      return decode_position_data_payload(payload);
    default:
      if (find_place_layout(packet_id) != nullptr) return decode_place_entity_payload(packet_id, payload);
      // An id without a decoder is an ordinary result, not an error; a known id with a malformed
      // payload throws from its decoder.
      return std::nullopt;
  }
}

std::vector<std::uint8_t> encode_client_data_payload(const RuntimeClientData& d) {
  ByteWriter w(19);
  w.write_int(d.loop_count);
  // The mask keeps a player id above 127 from switching on the palette bit.
  w.write_byte(static_cast<std::uint8_t>((d.player_id & 0x7F) | (d.palette_enabled ? 0x80 : 0)));
  w.write_byte(static_cast<std::uint8_t>(d.tool_id));
  w.write_uint16(encode_orient16(d.o_x));
  w.write_uint16(encode_orient16(d.o_y));
  w.write_uint16(encode_orient16(d.o_z));
  w.write_byte(static_cast<std::uint8_t>(d.ooo));
  // The flag bytes are rebuilt from the named bits, so a record edited by
  // name encodes what it says.
  const bool inputs[] = {d.up, d.down, d.left, d.right, d.jump, d.crouch, d.sneak, d.sprint};
  const bool actions[] = {d.primary,    d.secondary,          d.zoom, d.can_pickup, d.can_display_weapon,
                          d.is_on_fire, d.is_weapon_deployed, d.hover};
  std::uint8_t in = 0;
  std::uint8_t act = 0;
  for (int i = 0; i < 8; ++i) {
    in = static_cast<std::uint8_t>(in | (inputs[i] ? 1 << i : 0));
    act = static_cast<std::uint8_t>(act | (actions[i] ? 1 << i : 0));
  }
  w.write_byte(in);
  w.write_byte(act);
  // Written as a float in each case, so a payload that came in with a 16-bit yaw, or with none, is
  // 19 bytes long when encoded again.
  w.write_float(d.weapon_deployment_yaw);
  return std::move(w).get_data();
}

std::vector<std::uint8_t> encode_position_data_payload(const RuntimePositionData& d) {
  ByteWriter w(12);
  w.write_vector3(d.x, d.y, d.z);
  return std::move(w).get_data();
}

std::vector<std::uint8_t> encode_place_flare_block_payload(const RuntimePlaceFlareBlock& d) {
  ByteWriter w(10);
  w.write_int(d.loop_count);
  // The casts keep the low 16 bits, so a coordinate of 65536 would go out as 0.
  w.write_uint16(static_cast<std::uint16_t>(d.x));
  w.write_uint16(static_cast<std::uint16_t>(d.y));
  w.write_uint16(static_cast<std::uint16_t>(d.z));
  return std::move(w).get_data();
}

std::vector<std::uint8_t> encode_place_entity_payload(const RuntimePlaceEntity& d) {
  // The record's own layout_id decides the layout, so a record built by hand needs it set to an id
  // from the table; otherwise this throws.
  const PlaceLayout* layout = find_place_layout(d.layout_id);
  if (layout == nullptr) throw DecodeError(fmt::format("Unsupported deployable packet id: {}", d.layout_id));
  ByteWriter w(layout->size);
  w.write_int(d.loop_count);
  // The layout fixes the size, so an unset optional cannot be left out and goes out as 0.
  if (layout->player_id) w.write_byte(static_cast<std::uint8_t>(d.player_id.value_or(0)));
  w.write_uint16(static_cast<std::uint16_t>(d.x));
  w.write_uint16(static_cast<std::uint16_t>(d.y));
  w.write_uint16(static_cast<std::uint16_t>(d.z));
  if (layout->face) w.write_byte(static_cast<std::uint8_t>(d.face.value_or(0)));
  if (layout->yaw) w.write_uint16(encode_fixed16(d.yaw));
  if (layout->ugc) {
    w.write_byte(static_cast<std::uint8_t>(d.ugc_item_id.value_or(0)));
    w.write_byte(static_cast<std::uint8_t>(d.placing.value_or(0)));
  }
  return std::move(w).get_data();
}

std::vector<std::uint8_t> encode_set_class_loadout_payload(const RuntimeSetClassLoadout& d) {
  ByteWriter w;
  w.write_byte(static_cast<std::uint8_t>(d.player_id));
  w.write_byte(static_cast<std::uint8_t>(d.class_id));
  w.write_byte(static_cast<std::uint8_t>(d.instant));
  // One capped number serves as both the count and the length written, so the two agree. Entries
  // past the limit are dropped here, because the decoder refuses a larger count.
  const std::size_t loadout = std::min<std::size_t>(d.loadout.size(), LOADOUT_LIST_LIMIT);
  w.write_byte(static_cast<std::uint8_t>(loadout));
  w.write(std::span(d.loadout).first(loadout));
  const std::size_t prefabs = std::min<std::size_t>(d.prefabs.size(), LOADOUT_LIST_LIMIT);
  w.write_byte(static_cast<std::uint8_t>(prefabs));
  for (std::size_t i = 0; i < prefabs; ++i) w.write_string(d.prefabs[i]);
  // The count is written even when the list is empty, as a single 0. This list must stay last,
  // since the decoder requires it to fill the rest of the payload.
  const std::size_t tools = std::min<std::size_t>(d.ugc_tools.size(), LOADOUT_LIST_LIMIT);
  w.write_byte(static_cast<std::uint8_t>(tools));
  w.write(std::span(d.ugc_tools).first(tools));
  return std::move(w).get_data();
}

std::vector<std::uint8_t> encode_voice_data_payload(const RuntimeVoiceData& d) {
  ByteWriter w;
  // Taken from the data and not from d.data_size, so a record whose data was changed still
  // announces the right length. Data beyond 65535 bytes is cut, as the count has 16 bits.
  const std::size_t size = std::min<std::size_t>(d.data.size(), 0xFFFF);
  w.write_byte(static_cast<std::uint8_t>(d.player_id));
  w.write_uint16(static_cast<std::uint16_t>(size));
  w.write(std::span(d.data).first(size));
  return std::move(w).get_data();
}

}  // namespace tf::protocol
