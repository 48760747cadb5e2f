#pragma once

// One struct per packet of the protocol. Each derives from PacketOf<itself,
// its field record>; the record holds the fields under the protocol's own
// names. The byte grammar and the ids the retail protocol leaves to us are
// described in PROTOCOL.md; where a field's kind was a choice, the choice is
// noted on the struct. Field lists and codec code are in packets_*.cpp.
//
// Packet ids chosen by this codec (the ids the protocol leaves open):
//   WorldUpdate 2, CreatePlayer 5, KillAction 9, SetHP 14, FogColor 17,
//   ChangePlayer 28, PickPickup 29, HelpMessage 34, PrefabComplete 39,
//   ShootResponse 46, MapSyncStart 55, MapSyncChunk 57, MapSyncEnd 59.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/hand_decoders.h"
#include "protocol/packet.h"

namespace tf::protocol {

using Bytes = std::vector<std::uint8_t>;

// ChangeEntity actions that carry a value.
inline constexpr std::uint8_t CHANGE_ENTITY_SET_POSITION = 1;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_PLAYER = 3;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_TARGET = 5;
inline constexpr std::uint8_t CHANGE_ENTITY_SET_AMMO = 7;

// Byte sizes of the fixed WorldUpdate parts.
inline constexpr std::size_t WORLD_UPDATE_HEADER_SIZE = 7;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_ROW_SIZE = 56;
inline constexpr std::size_t WORLD_UPDATE_PLAYER_TOOL_OFFSET = 48;
inline constexpr std::size_t WORLD_UPDATE_ENTITY_ROW_SIZE = 33;
inline constexpr std::size_t WORLD_UPDATE_TURRET_ROW_SIZE = 6;

// The entity record of CreateEntity.
struct Entity {
  static constexpr std::string_view RECORD_NAME = "Entity";
  std::int16_t entity_id = 0;  // already wire_entity_id()
  std::uint8_t type = 0;
  std::uint8_t state = 0;
  float pos_x = 0.0F;
  float pos_y = 0.0F;
  float pos_z = 0.0F;
  float vel_x = 0.0F;
  float vel_y = 0.0F;
  float vel_z = 0.0F;
  float yaw = 0.0F;
  Color color;
  std::uint8_t face = 0;
  float fuse = 0.0F;
  float radius = 0.0F;
  std::uint8_t player_id = 0;
  std::uint8_t ugc_mode = 0;
  std::vector<std::int32_t> int_properties;
  std::vector<float> float_properties;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v("entity_id", s.entity_id);
    v("type", s.type);
    v("state", s.state);
    v("pos_x", s.pos_x);
    v("pos_y", s.pos_y);
    v("pos_z", s.pos_z);
    v("vel_x", s.vel_x);
    v("vel_y", s.vel_y);
    v("vel_z", s.vel_z);
    v("yaw", s.yaw);
    v("color", s.color);
    v("face", s.face);
    v("fuse", s.fuse);
    v("radius", s.radius);
    v("player_id", s.player_id);
    v("ugc_mode", s.ugc_mode);
    v.list8("int_properties", s.int_properties);
    v.list8("float_properties", s.float_properties);
  }
  friend bool operator==(const Entity&, const Entity&) = default;
};

struct UGCBatchEntity {
  static constexpr std::string_view RECORD_NAME = "UGCBatchEntity";
  std::uint8_t mode = 0;
  std::uint8_t ugc_item_id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v("mode", s.mode);
    v("ugc_item_id", s.ugc_item_id);
    v("x", s.x);
    v("y", s.y);
    v("z", s.z);
  }
  friend bool operator==(const UGCBatchEntity&, const UGCBatchEntity&) = default;
};

struct VoteCandidate {
  static constexpr std::string_view RECORD_NAME = "VoteCandidate";
  std::string name;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v("name", s.name);
  }
  friend bool operator==(const VoteCandidate&, const VoteCandidate&) = default;
};

// One 56-byte WorldUpdate player row (byte offsets in PROTOCOL.md).
struct WorldUpdatePlayerRow {
  static constexpr std::string_view RECORD_NAME = "WorldUpdatePlayerRow";
  std::uint8_t player_id = 0;
  Vec3 position;
  Vec3 orientation;
  Vec3 velocity;
  std::uint16_t ping = 0;
  std::int32_t ack_loop = 0;
  std::uint16_t health = 0;
  std::uint8_t input_flags = 0;
  std::uint8_t action_flags = 0;
  std::uint8_t state_flags = 0;
  std::uint8_t tool_id = 255;
  std::uint8_t pickup_id = 255;
  float jetpack_fuel = 0.0F;      // 1/64 steps
  float spawn_protection = 0.0F;  // seconds, 1/64 steps
  template <class V, class S>
  static void fields(V& v, S& s) {
    v("player_id", s.player_id);
    v("position", s.position);
    v("orientation", s.orientation);
    v("velocity", s.velocity);
    v("ping", s.ping);
    v("ack_loop", s.ack_loop);
    v("health", s.health);
    v("input_flags", s.input_flags);
    v("action_flags", s.action_flags);
    v("state_flags", s.state_flags);
    v("tool_id", s.tool_id);
    v("pickup_id", s.pickup_id);
    v.u64ths("jetpack_fuel", s.jetpack_fuel);
    v.u64ths("spawn_protection", s.spawn_protection);
    v.zero16("constant");
  }
  friend bool operator==(const WorldUpdatePlayerRow&, const WorldUpdatePlayerRow&) = default;
};

// One 6-byte WorldUpdate turret row; angles in degrees.
struct WorldUpdateTurretRow {
  static constexpr std::string_view RECORD_NAME = "WorldUpdateTurretRow";
  std::int16_t entity_id = 0;  // already wire_entity_id()
  float yaw = 0.0F;
  float pitch = 0.0F;
  template <class V, class S>
  static void fields(V& v, S& s) {
    v("entity_id", s.entity_id);
    v.yaw64("yaw", s.yaw);
    v.s64ths("pitch", s.pitch);
  }
  friend bool operator==(const WorldUpdateTurretRow&, const WorldUpdateTurretRow&) = default;
};

// A client sends only client_time.
struct ClockSyncFields {
  std::int32_t client_time = 0;
  std::int32_t server_loop_count = 0;
  friend bool operator==(const ClockSyncFields&, const ClockSyncFields&) = default;
};
struct ClockSync final : PacketOf<ClockSync, ClockSyncFields> {
  static constexpr std::uint8_t ID = 0;
  static constexpr std::string_view NAME = "ClockSync";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct PlaceDynamite final : PacketOf<PlaceDynamite, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 1;
  static constexpr std::string_view NAME = "PlaceDynamite";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceDynamite() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

// Header, 56-byte player rows, entity rows kept as raw bytes, 6-byte turret rows.
struct WorldUpdateFields {
  std::int32_t loop_count = 0;
  std::vector<WorldUpdatePlayerRow> players;
  std::vector<Bytes> entity_rows;
  std::vector<WorldUpdateTurretRow> rocket_turrets;
  friend bool operator==(const WorldUpdateFields&, const WorldUpdateFields&) = default;
};
struct WorldUpdate final : PacketOf<WorldUpdate, WorldUpdateFields> {
  static constexpr std::uint8_t ID = 2;
  static constexpr std::string_view NAME = "WorldUpdate";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ClientData final : PacketOf<ClientData, RuntimeClientData> {
  static constexpr std::uint8_t ID = 4;
  static constexpr std::string_view NAME = "ClientData";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

// team is a wire team.
struct CreatePlayerFields {
  std::uint8_t player_id = 0;
  std::uint8_t demo_player = 0;
  std::uint8_t class_id = 0;
  std::uint8_t team = 0;
  std::uint8_t dead = 0;
  std::string local_language;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float ori_x = 0.0F;
  float ori_y = 0.0F;
  float ori_z = 0.0F;
  std::string name;
  std::vector<std::uint8_t> loadout;
  std::vector<std::string> prefabs;
  friend bool operator==(const CreatePlayerFields&, const CreatePlayerFields&) = default;
};
struct CreatePlayer final : PacketOf<CreatePlayer, CreatePlayerFields> {
  static constexpr std::uint8_t ID = 5;
  static constexpr std::string_view NAME = "CreatePlayer";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// penetration takes the kind of damage above it; seed is a full i32.
struct ShootPacketFields {
  std::int32_t loop_count = 0;
  std::uint8_t shooter_id = 0;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float ori_x = 0.0F;
  float ori_y = 0.0F;
  float ori_z = 0.0F;
  float damage = 0.0F;
  float penetration = 0.0F;
  bool secondary = false;
  std::int32_t seed = 0;
  std::int32_t shot_on_world_update = 0;
  bool affect_shooter = false;
  friend bool operator==(const ShootPacketFields&, const ShootPacketFields&) = default;
};
struct ShootPacket final : PacketOf<ShootPacket, ShootPacketFields> {
  static constexpr std::uint8_t ID = 6;
  static constexpr std::string_view NAME = "ShootPacket";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct PaintBlockPacketFields {
  std::int32_t loop_count = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  Color color;
  friend bool operator==(const PaintBlockPacketFields&, const PaintBlockPacketFields&) = default;
};
struct PaintBlockPacket final : PacketOf<PaintBlockPacket, PaintBlockPacketFields> {
  static constexpr std::uint8_t ID = 7;
  static constexpr std::string_view NAME = "PaintBlockPacket";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

// seed carries its low 8 bits.
struct ShootFeedbackPacketFields {
  std::int32_t loop_count = 0;
  std::uint8_t shooter_id = 0;
  std::uint8_t tool_id = 0;
  std::uint8_t seed = 0;
  std::int32_t shot_on_world_update = 0;
  friend bool operator==(const ShootFeedbackPacketFields&, const ShootFeedbackPacketFields&) = default;
};
struct ShootFeedbackPacket final : PacketOf<ShootFeedbackPacket, ShootFeedbackPacketFields> {
  static constexpr std::uint8_t ID = 8;
  static constexpr std::string_view NAME = "ShootFeedbackPacket";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct KillActionFields {
  std::uint8_t player_id = 0;
  std::uint8_t killer_id = 0;
  std::uint8_t kill_type = 0;
  std::uint8_t respawn_time = 0;
  std::int32_t kill_count = 0;
  bool isDominationKill = false;
  bool isRevengeKill = false;
  friend bool operator==(const KillActionFields&, const KillActionFields&) = default;
};
struct KillAction final : PacketOf<KillAction, KillActionFields> {
  static constexpr std::uint8_t ID = 9;
  static constexpr std::string_view NAME = "KillAction";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// value takes the kind of velocity above it.
struct UseOrientedItemFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::uint8_t tool = 0;
  Vec3 position;
  Vec3 velocity;
  float value = 0.0F;
  friend bool operator==(const UseOrientedItemFields&, const UseOrientedItemFields&) = default;
};
struct UseOrientedItem final : PacketOf<UseOrientedItem, UseOrientedItemFields> {
  static constexpr std::uint8_t ID = 10;
  static constexpr std::string_view NAME = "UseOrientedItem";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct SetColorFields {
  std::uint8_t player_id = 0;
  Color value;
  friend bool operator==(const SetColorFields&, const SetColorFields&) = default;
};
struct SetColor final : PacketOf<SetColor, SetColorFields> {
  static constexpr std::uint8_t ID = 11;
  static constexpr std::string_view NAME = "SetColor";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct SetUGCEditModeFields {
  std::uint8_t mode = 0;
  friend bool operator==(const SetUGCEditModeFields&, const SetUGCEditModeFields&) = default;
};
struct SetUGCEditMode final : PacketOf<SetUGCEditMode, SetUGCEditModeFields> {
  static constexpr std::uint8_t ID = 12;
  static constexpr std::string_view NAME = "SetUGCEditMode";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct SetClassLoadout final : PacketOf<SetClassLoadout, RuntimeSetClassLoadout> {
  static constexpr std::uint8_t ID = 13;
  static constexpr std::string_view NAME = "SetClassLoadout";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

// hp is a u16, like the health of a WorldUpdate row.
struct SetHPFields {
  std::uint16_t hp = 0;
  std::uint8_t damage_type = 0;
  float source_x = 0.0F;
  float source_y = 0.0F;
  float source_z = 0.0F;
  friend bool operator==(const SetHPFields&, const SetHPFields&) = default;
};
struct SetHP final : PacketOf<SetHP, SetHPFields> {
  static constexpr std::uint8_t ID = 14;
  static constexpr std::string_view NAME = "SetHP";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// team is a wire team.
struct NewPlayerConnectionFields {
  std::uint8_t team = 0;
  std::uint8_t class_id = 0;
  std::string name;
  std::string local_language;
  friend bool operator==(const NewPlayerConnectionFields&, const NewPlayerConnectionFields&) = default;
};
struct NewPlayerConnection final : PacketOf<NewPlayerConnection, NewPlayerConnectionFields> {
  static constexpr std::uint8_t ID = 15;
  static constexpr std::string_view NAME = "NewPlayerConnection";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct ChangeEntityFields {
  std::int16_t entity_id = 0;
  std::uint8_t action = 0;
  float pos_x = 0.0F;
  float pos_y = 0.0F;
  float pos_z = 0.0F;
  std::uint8_t player_id = 0;
  std::int8_t target_id = 0;
  float ammo = 0.0F;
  friend bool operator==(const ChangeEntityFields&, const ChangeEntityFields&) = default;
};
struct ChangeEntity final : PacketOf<ChangeEntity, ChangeEntityFields> {
  static constexpr std::uint8_t ID = 16;
  static constexpr std::string_view NAME = "ChangeEntity";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct FogColorFields {
  Color color;
  friend bool operator==(const FogColorFields&, const FogColorFields&) = default;
};
struct FogColor final : PacketOf<FogColor, FogColorFields> {
  static constexpr std::uint8_t ID = 17;
  static constexpr std::string_view NAME = "FogColor";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct POIFocusFields {
  float target_x = 0.0F;
  float target_y = 0.0F;
  float target_z = 0.0F;
  friend bool operator==(const POIFocusFields&, const POIFocusFields&) = default;
};
struct POIFocus final : PacketOf<POIFocus, POIFocusFields> {
  static constexpr std::uint8_t ID = 18;
  static constexpr std::string_view NAME = "POIFocus";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct DestroyEntityFields {
  std::int16_t entity_id = 0;
  friend bool operator==(const DestroyEntityFields&, const DestroyEntityFields&) = default;
};
struct DestroyEntity final : PacketOf<DestroyEntity, DestroyEntityFields> {
  static constexpr std::uint8_t ID = 19;
  static constexpr std::string_view NAME = "DestroyEntity";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct HitEntityFields {
  std::int16_t entity_id = 0;
  std::uint8_t type = 0;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  friend bool operator==(const HitEntityFields&, const HitEntityFields&) = default;
};
struct HitEntity final : PacketOf<HitEntity, HitEntityFields> {
  static constexpr std::uint8_t ID = 20;
  static constexpr std::string_view NAME = "HitEntity";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// The entity record alone.
struct CreateEntityFields {
  Entity set_entity;
  friend bool operator==(const CreateEntityFields&, const CreateEntityFields&) = default;
};
struct CreateEntity final : PacketOf<CreateEntity, CreateEntityFields> {
  static constexpr std::uint8_t ID = 21;
  static constexpr std::string_view NAME = "CreateEntity";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct CreateAmbientSoundFields {
  std::string name;
  std::uint8_t loop_id = 0;
  std::vector<Vec3> points;
  friend bool operator==(const CreateAmbientSoundFields&, const CreateAmbientSoundFields&) = default;
};
struct CreateAmbientSound final : PacketOf<CreateAmbientSound, CreateAmbientSoundFields> {
  static constexpr std::uint8_t ID = 22;
  static constexpr std::string_view NAME = "CreateAmbientSound";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PlaySoundFields {
  std::uint8_t sound_id = 0;
  bool looping = false;
  bool positioned = false;
  float volume = 0.0F;
  float time = 0.0F;
  std::uint8_t loop_id = 0;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float attenuation = 0.0F;
  friend bool operator==(const PlaySoundFields&, const PlaySoundFields&) = default;
};
struct PlaySound final : PacketOf<PlaySound, PlaySoundFields> {
  static constexpr std::uint8_t ID = 23;
  static constexpr std::string_view NAME = "PlaySound";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PlayAmbientSoundFields {
  std::string name;
  std::uint8_t sound_id = 0;
  bool looping = false;
  bool positioned = false;
  float volume = 0.0F;
  float time = 0.0F;
  std::uint8_t loop_id = 0;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  float attenuation = 0.0F;
  friend bool operator==(const PlayAmbientSoundFields&, const PlayAmbientSoundFields&) = default;
};
struct PlayAmbientSound final : PacketOf<PlayAmbientSound, PlayAmbientSoundFields> {
  static constexpr std::uint8_t ID = 24;
  static constexpr std::string_view NAME = "PlayAmbientSound";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct StopSoundFields {
  std::uint8_t loop_id = 0;
  friend bool operator==(const StopSoundFields&, const StopSoundFields&) = default;
};
struct StopSound final : PacketOf<StopSound, StopSoundFields> {
  static constexpr std::uint8_t ID = 25;
  static constexpr std::string_view NAME = "StopSound";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PlayMusicFields {
  std::string name;
  float seconds_played = 0.0F;
  friend bool operator==(const PlayMusicFields&, const PlayMusicFields&) = default;
};
struct PlayMusic final : PacketOf<PlayMusic, PlayMusicFields> {
  static constexpr std::uint8_t ID = 26;
  static constexpr std::string_view NAME = "PlayMusic";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct StopMusicFields {
  friend bool operator==(const StopMusicFields&, const StopMusicFields&) = default;
};
struct StopMusic final : PacketOf<StopMusic, StopMusicFields> {
  static constexpr std::uint8_t ID = 27;
  static constexpr std::string_view NAME = "StopMusic";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ChangePlayerFields {
  std::uint8_t player_id = 0;
  std::uint8_t type = 0;
  bool high_minimap_visibility = false;
  friend bool operator==(const ChangePlayerFields&, const ChangePlayerFields&) = default;
};
struct ChangePlayer final : PacketOf<ChangePlayer, ChangePlayerFields> {
  static constexpr std::uint8_t ID = 28;
  static constexpr std::string_view NAME = "ChangePlayer";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PickPickupFields {
  std::uint8_t player_id = 0;
  std::uint8_t pickup_id = 0;
  bool burdensome = false;
  friend bool operator==(const PickPickupFields&, const PickPickupFields&) = default;
};
struct PickPickup final : PacketOf<PickPickup, PickPickupFields> {
  static constexpr std::uint8_t ID = 29;
  static constexpr std::string_view NAME = "PickPickup";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct BuildPrefabActionFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::string prefab_name;
  Vec3 position;
  float prefab_yaw = 0.0F;
  float prefab_pitch = 0.0F;
  float prefab_roll = 0.0F;
  Color color;
  std::int32_t from_block_index = 0;
  std::int32_t to_block_index = 0;
  bool add_to_user_blocks = false;
  friend bool operator==(const BuildPrefabActionFields&, const BuildPrefabActionFields&) = default;
};
struct BuildPrefabAction final : PacketOf<BuildPrefabAction, BuildPrefabActionFields> {
  static constexpr std::uint8_t ID = 30;
  static constexpr std::string_view NAME = "BuildPrefabAction";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct ErasePrefabActionFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::string prefab_name;
  Vec3 position;
  float prefab_yaw = 0.0F;
  float prefab_pitch = 0.0F;
  float prefab_roll = 0.0F;
  std::int32_t from_block_index = 0;
  std::int32_t to_block_index = 0;
  friend bool operator==(const ErasePrefabActionFields&, const ErasePrefabActionFields&) = default;
};
struct ErasePrefabAction final : PacketOf<ErasePrefabAction, ErasePrefabActionFields> {
  static constexpr std::uint8_t ID = 31;
  static constexpr std::string_view NAME = "ErasePrefabAction";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct BlockBuildFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  std::uint8_t block_type = 0;
  friend bool operator==(const BlockBuildFields&, const BlockBuildFields&) = default;
};
struct BlockBuild final : PacketOf<BlockBuild, BlockBuildFields> {
  static constexpr std::uint8_t ID = 32;
  static constexpr std::string_view NAME = "BlockBuild";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct BlockBuildColoredFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  Color color;
  friend bool operator==(const BlockBuildColoredFields&, const BlockBuildColoredFields&) = default;
};
struct BlockBuildColored final : PacketOf<BlockBuildColored, BlockBuildColoredFields> {
  static constexpr std::uint8_t ID = 33;
  static constexpr std::string_view NAME = "BlockBuildColored";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct HelpMessageFields {
  float delay = 0.0F;
  std::vector<std::uint8_t> message_ids;
  friend bool operator==(const HelpMessageFields&, const HelpMessageFields&) = default;
};
struct HelpMessage final : PacketOf<HelpMessage, HelpMessageFields> {
  static constexpr std::uint8_t ID = 34;
  static constexpr std::string_view NAME = "HelpMessage";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct BlockLiberateFields {
  std::int32_t loop_count = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  friend bool operator==(const BlockLiberateFields&, const BlockLiberateFields&) = default;
};
struct BlockLiberate final : PacketOf<BlockLiberate, BlockLiberateFields> {
  static constexpr std::uint8_t ID = 35;
  static constexpr std::string_view NAME = "BlockLiberate";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct ExplodeCorpseFields {
  std::uint8_t player_id = 0;
  bool show_explosion_effect = false;
  friend bool operator==(const ExplodeCorpseFields&, const ExplodeCorpseFields&) = default;
};
struct ExplodeCorpse final : PacketOf<ExplodeCorpse, ExplodeCorpseFields> {
  static constexpr std::uint8_t ID = 36;
  static constexpr std::string_view NAME = "ExplodeCorpse";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// chunk_check takes the kind of face above it; seed is a full i32.
struct DamageFields {
  std::uint8_t player_id = 0;
  std::uint8_t type = 0;
  float damage = 0.0F;
  std::uint8_t face = 0;
  std::uint8_t chunk_check = 0;
  std::int32_t seed = 0;
  std::uint8_t causer_id = 0;
  Vec3 position;
  friend bool operator==(const DamageFields&, const DamageFields&) = default;
};
struct Damage final : PacketOf<Damage, DamageFields> {
  static constexpr std::uint8_t ID = 37;
  static constexpr std::string_view NAME = "Damage";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// Encoded by block_state_packets.h; held here as the body after the id.
struct BlockManagerStateFields {
  Bytes body;
  friend bool operator==(const BlockManagerStateFields&, const BlockManagerStateFields&) = default;
};
struct BlockManagerState final : PacketOf<BlockManagerState, BlockManagerStateFields> {
  static constexpr std::uint8_t ID = 38;
  static constexpr std::string_view NAME = "BlockManagerState";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PrefabCompleteFields {
  friend bool operator==(const PrefabCompleteFields&, const PrefabCompleteFields&) = default;
};
struct PrefabComplete final : PacketOf<PrefabComplete, PrefabCompleteFields> {
  static constexpr std::uint8_t ID = 39;
  static constexpr std::string_view NAME = "PrefabComplete";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct BlockLineFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::uint16_t x1 = 0;
  std::uint16_t y1 = 0;
  std::uint16_t z1 = 0;
  std::uint16_t x2 = 0;
  std::uint16_t y2 = 0;
  std::uint16_t z2 = 0;
  friend bool operator==(const BlockLineFields&, const BlockLineFields&) = default;
};
struct BlockLine final : PacketOf<BlockLine, BlockLineFields> {
  static constexpr std::uint8_t ID = 40;
  static constexpr std::string_view NAME = "BlockLine";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

// icon_name is cut to 64 characters.
struct MinimapBillboardFields {
  std::int16_t entity_id = 0;
  std::uint8_t key = 0;
  std::string icon_name;
  float x = 0.0F;
  float y = 0.0F;
  float z = 0.0F;
  bool tracking = false;
  Color color;
  friend bool operator==(const MinimapBillboardFields&, const MinimapBillboardFields&) = default;
};
struct MinimapBillboard final : PacketOf<MinimapBillboard, MinimapBillboardFields> {
  static constexpr std::uint8_t ID = 41;
  static constexpr std::string_view NAME = "MinimapBillboard";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MinimapBillboardClearFields {
  std::int16_t entity_id = 0;
  friend bool operator==(const MinimapBillboardClearFields&, const MinimapBillboardClearFields&) = default;
};
struct MinimapBillboardClear final : PacketOf<MinimapBillboardClear, MinimapBillboardClearFields> {
  static constexpr std::uint8_t ID = 42;
  static constexpr std::string_view NAME = "MinimapBillboardClear";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MinimapZoneFields {
  std::uint8_t key = 0;
  Color color;
  std::int16_t x1 = 0;
  std::int16_t y1 = 0;
  std::int16_t z1 = 0;
  std::int16_t x2 = 0;
  std::int16_t y2 = 0;
  std::int16_t z2 = 0;
  float icon_scale = 0.0F;
  std::uint8_t icon_id = 0;
  bool locked_in_zone = false;
  friend bool operator==(const MinimapZoneFields&, const MinimapZoneFields&) = default;
};
struct MinimapZone final : PacketOf<MinimapZone, MinimapZoneFields> {
  static constexpr std::uint8_t ID = 43;
  static constexpr std::string_view NAME = "MinimapZone";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MinimapZoneClearFields {
  std::int16_t x1 = 0;
  std::int16_t y1 = 0;
  std::int16_t z1 = 0;
  std::int16_t x2 = 0;
  std::int16_t y2 = 0;
  std::int16_t z2 = 0;
  friend bool operator==(const MinimapZoneClearFields&, const MinimapZoneClearFields&) = default;
};
struct MinimapZoneClear final : PacketOf<MinimapZoneClear, MinimapZoneClearFields> {
  static constexpr std::uint8_t ID = 44;
  static constexpr std::string_view NAME = "MinimapZoneClear";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// Built by the StateData builder; held here as the body after the id.
struct StateDataFields {
  Bytes body;
  friend bool operator==(const StateDataFields&, const StateDataFields&) = default;
};
struct StateData final : PacketOf<StateData, StateDataFields> {
  static constexpr std::uint8_t ID = 45;
  static constexpr std::string_view NAME = "StateData";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ShootResponseFields {
  bool damaged = false;
  std::uint8_t damage_by = 0;
  bool blood = false;
  float position_x = 0.0F;
  float position_y = 0.0F;
  float position_z = 0.0F;
  friend bool operator==(const ShootResponseFields&, const ShootResponseFields&) = default;
};
struct ShootResponse final : PacketOf<ShootResponse, ShootResponseFields> {
  static constexpr std::uint8_t ID = 46;
  static constexpr std::string_view NAME = "ShootResponse";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct GenericVoteMessageFields {
  std::uint8_t message_type = 0;
  std::uint8_t player_id = 0;
  std::string title;
  std::string description;
  std::vector<VoteCandidate> candidates;
  bool allow_revote = false;
  bool can_vote = false;
  friend bool operator==(const GenericVoteMessageFields&, const GenericVoteMessageFields&) = default;
};
struct GenericVoteMessage final : PacketOf<GenericVoteMessage, GenericVoteMessageFields> {
  static constexpr std::uint8_t ID = 47;
  static constexpr std::string_view NAME = "GenericVoteMessage";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct InitiateKickMessageFields {
  std::uint8_t reason = 0;
  std::uint8_t target_id = 0;
  friend bool operator==(const InitiateKickMessageFields&, const InitiateKickMessageFields&) = default;
};
struct InitiateKickMessage final : PacketOf<InitiateKickMessage, InitiateKickMessageFields> {
  static constexpr std::uint8_t ID = 48;
  static constexpr std::string_view NAME = "InitiateKickMessage";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct ChatMessageFields {
  std::uint8_t player_id = 0;
  std::uint8_t chat_type = 0;
  std::string value;
  friend bool operator==(const ChatMessageFields&, const ChatMessageFields&) = default;
};
struct ChatMessage final : PacketOf<ChatMessage, ChatMessageFields> {
  static constexpr std::uint8_t ID = 49;
  static constexpr std::string_view NAME = "ChatMessage";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

// The sender keeps parameters to 16.
struct LocalisedMessageFields {
  std::uint8_t chat_type = 0;
  bool localise_parameters = false;
  std::string string_id;  // a key of the client's string table, such as "PLAYER_LEFT"
  std::vector<std::string> parameters;
  bool override_previous_message = false;
  friend bool operator==(const LocalisedMessageFields&, const LocalisedMessageFields&) = default;
};
struct LocalisedMessage final : PacketOf<LocalisedMessage, LocalisedMessageFields> {
  static constexpr std::uint8_t ID = 50;
  static constexpr std::string_view NAME = "LocalisedMessage";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct SkyboxDataFields {
  std::string value;
  friend bool operator==(const SkyboxDataFields&, const SkyboxDataFields&) = default;
};
struct SkyboxData final : PacketOf<SkyboxData, SkyboxDataFields> {
  static constexpr std::uint8_t ID = 51;
  static constexpr std::string_view NAME = "SkyboxData";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct MapEndedFields {
  friend bool operator==(const MapEndedFields&, const MapEndedFields&) = default;
};
struct MapEnded final : PacketOf<MapEnded, MapEndedFields> {
  static constexpr std::uint8_t ID = 52;
  static constexpr std::string_view NAME = "MapEnded";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ShowGameStatsFields {
  friend bool operator==(const ShowGameStatsFields&, const ShowGameStatsFields&) = default;
};
struct ShowGameStats final : PacketOf<ShowGameStats, ShowGameStatsFields> {
  static constexpr std::uint8_t ID = 53;
  static constexpr std::string_view NAME = "ShowGameStats";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MapDataStartFields {
  friend bool operator==(const MapDataStartFields&, const MapDataStartFields&) = default;
};
struct MapDataStart final : PacketOf<MapDataStart, MapDataStartFields> {
  static constexpr std::uint8_t ID = 54;
  static constexpr std::string_view NAME = "MapDataStart";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MapSyncStartFields {
  std::int32_t size = 0;
  friend bool operator==(const MapSyncStartFields&, const MapSyncStartFields&) = default;
};
struct MapSyncStart final : PacketOf<MapSyncStart, MapSyncStartFields> {
  static constexpr std::uint8_t ID = 55;
  static constexpr std::string_view NAME = "MapSyncStart";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// data is not last, so it carries a u16 length.
struct MapDataChunkFields {
  Bytes data;
  std::uint8_t percent_complete = 0;
  friend bool operator==(const MapDataChunkFields&, const MapDataChunkFields&) = default;
};
struct MapDataChunk final : PacketOf<MapDataChunk, MapDataChunkFields> {
  static constexpr std::uint8_t ID = 56;
  static constexpr std::string_view NAME = "MapDataChunk";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MapSyncChunkFields {
  std::uint8_t percent_complete = 0;
  Bytes data;
  friend bool operator==(const MapSyncChunkFields&, const MapSyncChunkFields&) = default;
};
struct MapSyncChunk final : PacketOf<MapSyncChunk, MapSyncChunkFields> {
  static constexpr std::uint8_t ID = 57;
  static constexpr std::string_view NAME = "MapSyncChunk";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MapDataEndFields {
  friend bool operator==(const MapDataEndFields&, const MapDataEndFields&) = default;
};
struct MapDataEnd final : PacketOf<MapDataEnd, MapDataEndFields> {
  static constexpr std::uint8_t ID = 58;
  static constexpr std::string_view NAME = "MapDataEnd";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct MapSyncEndFields {
  friend bool operator==(const MapSyncEndFields&, const MapSyncEndFields&) = default;
};
struct MapSyncEnd final : PacketOf<MapSyncEnd, MapSyncEndFields> {
  static constexpr std::uint8_t ID = 59;
  static constexpr std::string_view NAME = "MapSyncEnd";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// CRC-32 of the map file as a signed value; 0: no file.
struct MapDataValidationFields {
  std::int32_t crc = 0;
  friend bool operator==(const MapDataValidationFields&, const MapDataValidationFields&) = default;
};
struct MapDataValidation final : PacketOf<MapDataValidation, MapDataValidationFields> {
  static constexpr std::uint8_t ID = 60;
  static constexpr std::string_view NAME = "MapDataValidation";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct PlayerLeftFields {
  std::uint8_t player_id = 0;
  friend bool operator==(const PlayerLeftFields&, const PlayerLeftFields&) = default;
};
struct PlayerLeft final : PacketOf<PlayerLeft, PlayerLeftFields> {
  static constexpr std::uint8_t ID = 64;
  static constexpr std::string_view NAME = "PlayerLeft";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// Never sent: drawing it crashes the retail client.
struct ProgressBarFields {
  friend bool operator==(const ProgressBarFields&, const ProgressBarFields&) = default;
};
struct ProgressBar final : PacketOf<ProgressBar, ProgressBarFields> {
  static constexpr std::uint8_t ID = 65;
  static constexpr std::string_view NAME = "ProgressBar";
  static constexpr Direction DIRECTION = Direction::never;
  TF_PACKET_DECLS()
};

// noOfStats counts both lists.
struct GameStatsFields {
  std::uint8_t team_id = 0;
  std::uint8_t noOfStats = 0;
  std::vector<std::uint8_t> player_ids;
  std::vector<std::uint8_t> types;
  friend bool operator==(const GameStatsFields&, const GameStatsFields&) = default;
};
struct GameStats final : PacketOf<GameStats, GameStatsFields> {
  static constexpr std::uint8_t ID = 67;
  static constexpr std::string_view NAME = "GameStats";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// noOfObjectives counts both lists.
struct UGCObjectivesFields {
  std::uint8_t mode = 0;
  std::uint8_t noOfObjectives = 0;
  std::vector<std::uint8_t> objective_ids;
  std::vector<std::int32_t> objective_values;
  friend bool operator==(const UGCObjectivesFields&, const UGCObjectivesFields&) = default;
};
struct UGCObjectives final : PacketOf<UGCObjectives, UGCObjectivesFields> {
  static constexpr std::uint8_t ID = 68;
  static constexpr std::string_view NAME = "UGCObjectives";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct RestockFields {
  std::uint8_t player_id = 0;
  std::uint8_t type = 0;
  friend bool operator==(const RestockFields&, const RestockFields&) = default;
};
struct Restock final : PacketOf<Restock, RestockFields> {
  static constexpr std::uint8_t ID = 69;
  static constexpr std::string_view NAME = "Restock";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct DropPickupFields {
  std::int32_t loop_count = 0;
  std::uint8_t player_id = 0;
  std::uint8_t pickup_id = 0;
  Vec3 position;
  Vec3 velocity;
  friend bool operator==(const DropPickupFields&, const DropPickupFields&) = default;
};
struct DropPickup final : PacketOf<DropPickup, DropPickupFields> {
  static constexpr std::uint8_t ID = 71;
  static constexpr std::string_view NAME = "DropPickup";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct ForceShowScoresFields {
  bool forced = false;
  friend bool operator==(const ForceShowScoresFields&, const ForceShowScoresFields&) = default;
};
struct ForceShowScores final : PacketOf<ForceShowScores, ForceShowScoresFields> {
  static constexpr std::uint8_t ID = 72;
  static constexpr std::string_view NAME = "ForceShowScores";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// duration is in seconds.
struct ShowTextMessageFields {
  std::uint8_t message_id = 0;
  float duration = 0.0F;
  friend bool operator==(const ShowTextMessageFields&, const ShowTextMessageFields&) = default;
};
struct ShowTextMessage final : PacketOf<ShowTextMessage, ShowTextMessageFields> {
  static constexpr std::uint8_t ID = 73;
  static constexpr std::string_view NAME = "ShowTextMessage";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct WeaponReloadFields {
  std::uint8_t player_id = 0;
  std::uint8_t tool_id = 0;
  bool is_done = false;
  friend bool operator==(const WeaponReloadFields&, const WeaponReloadFields&) = default;
};
struct WeaponReload final : PacketOf<WeaponReload, WeaponReloadFields> {
  static constexpr std::uint8_t ID = 76;
  static constexpr std::string_view NAME = "WeaponReload";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

// team is a wire team.
struct ChangeTeamFields {
  std::uint8_t team = 0;
  friend bool operator==(const ChangeTeamFields&, const ChangeTeamFields&) = default;
};
struct ChangeTeam final : PacketOf<ChangeTeam, ChangeTeamFields> {
  static constexpr std::uint8_t ID = 77;
  static constexpr std::string_view NAME = "ChangeTeam";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct ChangeClassFields {
  std::uint8_t class_id = 0;
  friend bool operator==(const ChangeClassFields&, const ChangeClassFields&) = default;
};
struct ChangeClass final : PacketOf<ChangeClass, ChangeClassFields> {
  static constexpr std::uint8_t ID = 78;
  static constexpr std::string_view NAME = "ChangeClass";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct LockTeamFields {
  std::uint8_t team_id = 0;
  bool locked = false;
  friend bool operator==(const LockTeamFields&, const LockTeamFields&) = default;
};
struct LockTeam final : PacketOf<LockTeam, LockTeamFields> {
  static constexpr std::uint8_t ID = 79;
  static constexpr std::string_view NAME = "LockTeam";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct TeamLockClassFields {
  std::uint8_t team_id = 0;
  bool locked = false;
  friend bool operator==(const TeamLockClassFields&, const TeamLockClassFields&) = default;
};
struct TeamLockClass final : PacketOf<TeamLockClass, TeamLockClassFields> {
  static constexpr std::uint8_t ID = 80;
  static constexpr std::string_view NAME = "TeamLockClass";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct TeamLockScoreFields {
  std::uint8_t team_id = 0;
  bool locked = false;
  friend bool operator==(const TeamLockScoreFields&, const TeamLockScoreFields&) = default;
};
struct TeamLockScore final : PacketOf<TeamLockScore, TeamLockScoreFields> {
  static constexpr std::uint8_t ID = 81;
  static constexpr std::string_view NAME = "TeamLockScore";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct TeamInfiniteBlocksFields {
  std::uint8_t team_id = 0;
  bool infinite_blocks = false;
  friend bool operator==(const TeamInfiniteBlocksFields&, const TeamInfiniteBlocksFields&) = default;
};
struct TeamInfiniteBlocks final : PacketOf<TeamInfiniteBlocks, TeamInfiniteBlocksFields> {
  static constexpr std::uint8_t ID = 82;
  static constexpr std::string_view NAME = "TeamInfiniteBlocks";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct DisplayCountdownFields {
  float timer = 0.0F;
  friend bool operator==(const DisplayCountdownFields&, const DisplayCountdownFields&) = default;
};
struct DisplayCountdown final : PacketOf<DisplayCountdown, DisplayCountdownFields> {
  static constexpr std::uint8_t ID = 84;
  static constexpr std::string_view NAME = "DisplayCountdown";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

// specifier is a wire team or a player id.
struct SetScoreFields {
  std::uint8_t type = 0;
  std::uint8_t reason = 0;
  std::uint8_t specifier = 0;
  std::int32_t value = 0;
  friend bool operator==(const SetScoreFields&, const SetScoreFields&) = default;
};
struct SetScore final : PacketOf<SetScore, SetScoreFields> {
  static constexpr std::uint8_t ID = 85;
  static constexpr std::string_view NAME = "SetScore";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct UseCommandFields {
  friend bool operator==(const UseCommandFields&, const UseCommandFields&) = default;
};
struct UseCommand final : PacketOf<UseCommand, UseCommandFields> {
  static constexpr std::uint8_t ID = 86;
  static constexpr std::string_view NAME = "UseCommand";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct PlaceMG final : PacketOf<PlaceMG, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 87;
  static constexpr std::string_view NAME = "PlaceMG";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceMG() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct PlaceRocketTurret final : PacketOf<PlaceRocketTurret, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 88;
  static constexpr std::string_view NAME = "PlaceRocketTurret";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceRocketTurret() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct PlaceLandmine final : PacketOf<PlaceLandmine, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 89;
  static constexpr std::string_view NAME = "PlaceLandmine";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceLandmine() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct PlaceMedPack final : PacketOf<PlaceMedPack, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 90;
  static constexpr std::string_view NAME = "PlaceMedPack";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceMedPack() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct PlaceRadarStation final : PacketOf<PlaceRadarStation, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 91;
  static constexpr std::string_view NAME = "PlaceRadarStation";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceRadarStation() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct PlaceC4 final : PacketOf<PlaceC4, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 92;
  static constexpr std::string_view NAME = "PlaceC4";
  static constexpr Direction DIRECTION = Direction::in;
  PlaceC4() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

struct DetonateC4Fields {
  friend bool operator==(const DetonateC4Fields&, const DetonateC4Fields&) = default;
};
struct DetonateC4 final : PacketOf<DetonateC4, DetonateC4Fields> {
  static constexpr std::uint8_t ID = 93;
  static constexpr std::string_view NAME = "DetonateC4";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

// shot takes the kind of state above it.
struct BlockSuckerPacketFields {
  std::int32_t loop_count = 0;
  std::uint8_t shooter_id = 0;
  std::uint8_t state = 0;
  std::uint8_t shot = 0;
  friend bool operator==(const BlockSuckerPacketFields&, const BlockSuckerPacketFields&) = default;
};
struct BlockSuckerPacket final : PacketOf<BlockSuckerPacket, BlockSuckerPacketFields> {
  static constexpr std::uint8_t ID = 94;
  static constexpr std::string_view NAME = "BlockSuckerPacket";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct UseDisguiseFields {
  bool active = false;
  std::int32_t loop_count = 0;
  friend bool operator==(const UseDisguiseFields&, const UseDisguiseFields&) = default;
};
struct UseDisguise final : PacketOf<UseDisguise, UseDisguiseFields> {
  static constexpr std::uint8_t ID = 95;
  static constexpr std::string_view NAME = "UseDisguise";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

// Both directions use the 12-byte layout.
struct PlaceUGC final : PacketOf<PlaceUGC, RuntimePlaceEntity> {
  static constexpr std::uint8_t ID = 97;
  static constexpr std::string_view NAME = "PlaceUGC";
  static constexpr Direction DIRECTION = Direction::both;
  PlaceUGC() { static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID); }
  TF_PACKET_DECLS()
};

// More than 255 items may travel, so the count is a u16.
struct InitialUGCBatchFields {
  std::vector<UGCBatchEntity> items;
  friend bool operator==(const InitialUGCBatchFields&, const InitialUGCBatchFields&) = default;
};
struct InitialUGCBatch final : PacketOf<InitialUGCBatch, InitialUGCBatchFields> {
  static constexpr std::uint8_t ID = 98;
  static constexpr std::string_view NAME = "InitialUGCBatch";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct RequestUGCEntitiesFields {
  friend bool operator==(const RequestUGCEntitiesFields&, const RequestUGCEntitiesFields&) = default;
};
struct RequestUGCEntities final : PacketOf<RequestUGCEntities, RequestUGCEntitiesFields> {
  static constexpr std::uint8_t ID = 99;
  static constexpr std::string_view NAME = "RequestUGCEntities";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct UGCMessageFields {
  std::uint8_t message_id = 0;
  friend bool operator==(const UGCMessageFields&, const UGCMessageFields&) = default;
};
struct UGCMessage final : PacketOf<UGCMessage, UGCMessageFields> {
  static constexpr std::uint8_t ID = 100;
  static constexpr std::string_view NAME = "UGCMessage";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct UGCMapInfoFields {
  Bytes png_data;
  friend bool operator==(const UGCMapInfoFields&, const UGCMapInfoFields&) = default;
};
struct UGCMapInfo final : PacketOf<UGCMapInfo, UGCMapInfoFields> {
  static constexpr std::uint8_t ID = 102;
  static constexpr std::string_view NAME = "UGCMapInfo";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

struct VoiceData final : PacketOf<VoiceData, RuntimeVoiceData> {
  static constexpr std::uint8_t ID = 103;
  static constexpr std::string_view NAME = "VoiceData";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct PlaceFlareBlock final : PacketOf<PlaceFlareBlock, RuntimePlaceFlareBlock> {
  static constexpr std::uint8_t ID = 104;
  static constexpr std::string_view NAME = "PlaceFlareBlock";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

// i32 length and the ticket, then the optional flight-capability trailer.
struct SteamSessionTicketFields {
  Bytes ticket;
  Bytes trailer;
  friend bool operator==(const SteamSessionTicketFields&, const SteamSessionTicketFields&) = default;
};
struct SteamSessionTicket final : PacketOf<SteamSessionTicket, SteamSessionTicketFields> {
  static constexpr std::uint8_t ID = 105;
  static constexpr std::string_view NAME = "SteamSessionTicket";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct TerritoryBaseStateFields {
  std::uint8_t base_index = 0;
  std::uint8_t action = 0;
  std::uint8_t controlled_by = 0;
  std::uint8_t attacked_by = 0;
  float capture_amount = 0.0F;
  friend bool operator==(const TerritoryBaseStateFields&, const TerritoryBaseStateFields&) = default;
};
struct TerritoryBaseState final : PacketOf<TerritoryBaseState, TerritoryBaseStateFields> {
  static constexpr std::uint8_t ID = 106;
  static constexpr std::string_view NAME = "TerritoryBaseState";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct LockToZoneFields {
  std::int16_t x1 = 0;
  std::int16_t y1 = 0;
  std::int16_t z1 = 0;
  std::int16_t x2 = 0;
  std::int16_t y2 = 0;
  std::int16_t z2 = 0;
  friend bool operator==(const LockToZoneFields&, const LockToZoneFields&) = default;
};
struct LockToZone final : PacketOf<LockToZone, LockToZoneFields> {
  static constexpr std::uint8_t ID = 108;
  static constexpr std::string_view NAME = "LockToZone";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ClientInMenuFields {
  std::uint8_t in_menu = 0;
  friend bool operator==(const ClientInMenuFields&, const ClientInMenuFields&) = default;
};
struct ClientInMenu final : PacketOf<ClientInMenu, ClientInMenuFields> {
  static constexpr std::uint8_t ID = 110;
  static constexpr std::string_view NAME = "ClientInMenu";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct PasswordFields {
  std::string password;
  friend bool operator==(const PasswordFields&, const PasswordFields&) = default;
};
struct Password final : PacketOf<Password, PasswordFields> {
  static constexpr std::uint8_t ID = 111;
  static constexpr std::string_view NAME = "Password";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct PasswordNeededFields {
  friend bool operator==(const PasswordNeededFields&, const PasswordNeededFields&) = default;
};
struct PasswordNeeded final : PacketOf<PasswordNeeded, PasswordNeededFields> {
  static constexpr std::uint8_t ID = 112;
  static constexpr std::string_view NAME = "PasswordNeeded";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PasswordProvidedFields {
  std::string password;
  friend bool operator==(const PasswordProvidedFields&, const PasswordProvidedFields&) = default;
};
struct PasswordProvided final : PacketOf<PasswordProvided, PasswordProvidedFields> {
  static constexpr std::uint8_t ID = 113;
  static constexpr std::string_view NAME = "PasswordProvided";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

// Built by the InitialInfo builder (with any flight-profile block); held here as the body after the id.
struct InitialInfoFields {
  Bytes body;
  friend bool operator==(const InitialInfoFields&, const InitialInfoFields&) = default;
};
struct InitialInfo final : PacketOf<InitialInfo, InitialInfoFields> {
  static constexpr std::uint8_t ID = 114;
  static constexpr std::string_view NAME = "InitialInfo";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct ForceTeamJoinFields {
  std::uint8_t team_id = 0;
  bool instant = false;
  friend bool operator==(const ForceTeamJoinFields&, const ForceTeamJoinFields&) = default;
};
struct ForceTeamJoin final : PacketOf<ForceTeamJoin, ForceTeamJoinFields> {
  static constexpr std::uint8_t ID = 115;
  static constexpr std::string_view NAME = "ForceTeamJoin";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct PositionData final : PacketOf<PositionData, RuntimePositionData> {
  static constexpr std::uint8_t ID = 116;
  static constexpr std::string_view NAME = "PositionData";
  static constexpr Direction DIRECTION = Direction::in;
  TF_PACKET_DECLS()
};

struct TeamProgressFields {
  std::uint8_t team_id = 0;
  bool visible = false;
  std::uint8_t percent = 0;
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
  bool show_as_percent = false;
  bool show_particle = false;
  bool show_previous = false;
  std::uint8_t icon_id = 0;
  friend bool operator==(const TeamProgressFields&, const TeamProgressFields&) = default;
};
struct TeamProgress final : PacketOf<TeamProgress, TeamProgressFields> {
  static constexpr std::uint8_t ID = 117;
  static constexpr std::string_view NAME = "TeamProgress";
  static constexpr Direction DIRECTION = Direction::out;
  TF_PACKET_DECLS()
};

struct SetGroundColorsFields {
  std::vector<Color> ground_colors;
  friend bool operator==(const SetGroundColorsFields&, const SetGroundColorsFields&) = default;
};
struct SetGroundColors final : PacketOf<SetGroundColors, SetGroundColorsFields> {
  static constexpr std::uint8_t ID = 118;
  static constexpr std::string_view NAME = "SetGroundColors";
  static constexpr Direction DIRECTION = Direction::both;
  TF_PACKET_DECLS()
};

}  // namespace tf::protocol
