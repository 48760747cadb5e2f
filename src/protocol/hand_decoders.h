#pragma once

// Byte-by-byte decoders for the client packets whose retail layouts the
// generic field grammar cannot describe: two ClientData and PositionData
// layouts, place packets with raw voxel coordinates, SetClassLoadout with an
// optional last count, and VoiceData with raw bytes. Each takes the body
// after the id byte, never reads past it and throws DecodeError with a text
// naming the problem.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tf::protocol {

class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct RuntimeClientData {
  std::int32_t loop_count = 0;
  int player_id = 0;
  bool palette_enabled = false;
  int tool_id = 0;
  float o_x = 0.0F;
  float o_y = 0.0F;
  float o_z = 0.0F;
  int ooo = 0;
  int input_flags = 0;
  int action_flags = 0;
  bool up = false;
  bool down = false;
  bool left = false;
  bool right = false;
  bool jump = false;
  bool crouch = false;
  bool sneak = false;
  bool sprint = false;
  bool primary = false;
  bool secondary = false;
  bool zoom = false;
  bool can_pickup = false;
  bool can_display_weapon = false;
  bool is_on_fire = false;
  bool is_weapon_deployed = false;
  bool hover = false;
  float weapon_deployment_yaw = 0.0F;
  friend bool operator==(const RuntimeClientData&, const RuntimeClientData&) = default;
};

struct RuntimePositionData {
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  friend bool operator==(const RuntimePositionData&, const RuntimePositionData&) = default;
};

struct RuntimePlaceFlareBlock {
  std::int32_t loop_count = 0;
  int x = 0;
  int y = 0;
  int z = 0;
  friend bool operator==(const RuntimePlaceFlareBlock&, const RuntimePlaceFlareBlock&) = default;
};

struct RuntimePlaceEntity {
  int layout_id = 0;  // the packet id whose layout this follows
  std::int32_t loop_count = 0;
  std::optional<int> player_id;
  int x = 0;
  int y = 0;
  int z = 0;
  std::optional<int> face;
  float yaw = 0.0F;
  std::optional<int> ugc_item_id;
  std::optional<int> placing;
  friend bool operator==(const RuntimePlaceEntity&, const RuntimePlaceEntity&) = default;
};

struct RuntimeSetClassLoadout {
  int player_id = 0;
  int class_id = 0;
  int instant = 0;
  std::vector<std::uint8_t> loadout;
  std::vector<std::string> prefabs;
  std::vector<std::uint8_t> ugc_tools;
  friend bool operator==(const RuntimeSetClassLoadout&, const RuntimeSetClassLoadout&) = default;
};

struct RuntimeVoiceData {
  int player_id = 0;
  int data_size = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const RuntimeVoiceData&, const RuntimeVoiceData&) = default;
};

using RuntimePacket = std::variant<RuntimeClientData, RuntimePositionData, RuntimePlaceFlareBlock,
                                   RuntimePlaceEntity, RuntimeSetClassLoadout, RuntimeVoiceData>;

inline constexpr int LOADOUT_LIST_LIMIT = 64;

RuntimeClientData decode_client_data_payload(std::span<const std::uint8_t> payload);
RuntimePositionData decode_position_data_payload(std::span<const std::uint8_t> payload);
RuntimePlaceFlareBlock decode_place_flare_block_payload(std::span<const std::uint8_t> payload);
RuntimePlaceEntity decode_place_entity_payload(int packet_id, std::span<const std::uint8_t> payload);
// The record an all-zero body of that layout decodes to: every field the
// layout has is 0, the others are absent.
RuntimePlaceEntity empty_place_entity(int packet_id);
RuntimeSetClassLoadout decode_set_class_loadout_payload(std::span<const std::uint8_t> payload);
RuntimeVoiceData decode_voice_data_payload(std::span<const std::uint8_t> payload);

// The record for ids 103, 4, 13, 116, 104, 1, 87 to 92 and 97; nullopt for
// every other id (the caller then uses the codec). Throws DecodeError.
std::optional<RuntimePacket> decode_runtime_packet(int packet_id, std::span<const std::uint8_t> payload);
bool has_runtime_decoder(int packet_id);

// The inverse layouts, as a client writes them: the 19-byte ClientData with
// an f32 yaw, PositionData as three f32, place packets in their table size.
std::vector<std::uint8_t> encode_client_data_payload(const RuntimeClientData& data);
std::vector<std::uint8_t> encode_position_data_payload(const RuntimePositionData& data);
std::vector<std::uint8_t> encode_place_flare_block_payload(const RuntimePlaceFlareBlock& data);
std::vector<std::uint8_t> encode_place_entity_payload(const RuntimePlaceEntity& data);
std::vector<std::uint8_t> encode_set_class_loadout_payload(const RuntimeSetClassLoadout& data);
std::vector<std::uint8_t> encode_voice_data_payload(const RuntimeVoiceData& data);

}  // namespace tf::protocol
