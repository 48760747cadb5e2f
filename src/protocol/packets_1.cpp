// Field lists of the packet structs, ClockSync to BlockLiberate in id order.

#include "protocol/field_codec.h"
#include "protocol/packets.h"

namespace tf::protocol {

template <class V, class S>
void ClockSync::fields(V& v, S& s) {
  // The order of these calls is the order of the bytes after the id byte, so moving a line changes
  // the wire format. The quoted names label the log line, which sorts by name and so hides such a
  // move. A member missing from the list is neither sent nor printed, yet equals() still compares
  // it.
  v("client_time", s.client_time);
  v.tail("server_loop_count", s.server_loop_count);
}

// Derives read, write, describe and fill_sample from the one list above, which keeps the reading
// and writing sides in step.
TF_DEFINE_FIELD_PACKET(ClockSync)

template <class V, class S>
void PlaceDynamite::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

// The bytes come from the two calls given to the macro, not from the field list. Decoding passes
// ID because the place packets share one record but differ in layout; encoding receives only the
// record, which carries its layout in layout_id.
TF_DEFINE_HAND_PACKET(PlaceDynamite, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void WorldUpdate::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  // Rows differ in size, 56 bytes for a player and 6 for a turret, so each list must be consumed
  // exactly before the next one starts. Two players put 112 bytes of rows ahead of the entity
  // rows.
  v.list16("players", s.players);
  v.entity_rows("entity_rows", s.entity_rows);
  v.list16("rocket_turrets", s.rocket_turrets);
}

TF_DEFINE_FIELD_PACKET(WorldUpdate)

template <class V, class S>
void ClientData::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("palette_enabled", s.palette_enabled);
  v("tool_id", s.tool_id);
  v("o_x", s.o_x);
  v("o_y", s.o_y);
  v("o_z", s.o_z);
  v("ooo", s.ooo);
  v("input_flags", s.input_flags);
  v("action_flags", s.action_flags);
  // These booleans are not bytes of their own: the written body has 19 bytes, while the seventeen
  // flags of this list and the four-byte yaw would already take 21 at one byte per flag.
  v("up", s.up);
  v("down", s.down);
  v("left", s.left);
  v("right", s.right);
  v("jump", s.jump);
  v("crouch", s.crouch);
  v("sneak", s.sneak);
  v("sprint", s.sprint);
  v("primary", s.primary);
  v("secondary", s.secondary);
  v("zoom", s.zoom);
  v("can_pickup", s.can_pickup);
  v("can_display_weapon", s.can_display_weapon);
  v("is_on_fire", s.is_on_fire);
  v("is_weapon_deployed", s.is_weapon_deployed);
  v("hover", s.hover);
  v("weapon_deployment_yaw", s.weapon_deployment_yaw);
}

// reader.rest() hands the remaining bytes over whole because the decoder accepts two body layouts,
// which this single field list cannot express.
TF_DEFINE_HAND_PACKET(ClientData, RuntimeClientData, decode_client_data_payload(reader.rest()),
                      encode_client_data_payload(*this))

template <class V, class S>
void CreatePlayer::fields(V& v, S& s) {
  // Must stay first: player_id is byte 1 of the packet, right behind the id byte, where it serves
  // as the roster row key.
  v("player_id", s.player_id);
  v("demo_player", s.demo_player);
  v("class_id", s.class_id);
  v("team", s.team);
  v("dead", s.dead);
  v("local_language", s.local_language);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("ori_x", s.ori_x);
  v("ori_y", s.ori_y);
  v("ori_z", s.ori_z);
  v.text("name", s.name, 15);
  v.list8("loadout", s.loadout);
  v.list8("prefabs", s.prefabs);
}

TF_DEFINE_FIELD_PACKET(CreatePlayer)

template <class V, class S>
void ShootPacket::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("shooter_id", s.shooter_id);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("ori_x", s.ori_x);
  v("ori_y", s.ori_y);
  v("ori_z", s.ori_z);
  v("damage", s.damage);
  v("penetration", s.penetration);
  v("secondary", s.secondary);
  v("seed", s.seed);
  v("shot_on_world_update", s.shot_on_world_update);
  v("affect_shooter", s.affect_shooter);
}

TF_DEFINE_FIELD_PACKET(ShootPacket)

template <class V, class S>
void PaintBlockPacket::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("color", s.color);
}

TF_DEFINE_FIELD_PACKET(PaintBlockPacket)

template <class V, class S>
void ShootFeedbackPacket::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("shooter_id", s.shooter_id);
  v("tool_id", s.tool_id);
  v("seed", s.seed);
  v("shot_on_world_update", s.shot_on_world_update);
}

TF_DEFINE_FIELD_PACKET(ShootFeedbackPacket)

template <class V, class S>
void KillAction::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("killer_id", s.killer_id);
  v("kill_type", s.kill_type);
  v("respawn_time", s.respawn_time);
  v("kill_count", s.kill_count);
  v("isDominationKill", s.isDominationKill);
  v("isRevengeKill", s.isRevengeKill);
}

TF_DEFINE_FIELD_PACKET(KillAction)

template <class V, class S>
void UseOrientedItem::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("tool", s.tool);
  v("position", s.position);
  v("velocity", s.velocity);
  v("value", s.value);
}

TF_DEFINE_FIELD_PACKET(UseOrientedItem)

template <class V, class S>
void SetColor::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("value", s.value);
}

TF_DEFINE_FIELD_PACKET(SetColor)

template <class V, class S>
void SetUGCEditMode::fields(V& v, S& s) {
  v("mode", s.mode);
}

TF_DEFINE_FIELD_PACKET(SetUGCEditMode)

template <class V, class S>
void SetClassLoadout::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("class_id", s.class_id);
  v("instant", s.instant);
  v.list8("loadout", s.loadout);
  v.list8("prefabs", s.prefabs);
  v.list8("ugc_tools", s.ugc_tools);
}

// The count of ugc_tools may be missing at the end of a body, so decoding is done by hand instead
// of through the list8 calls above.
TF_DEFINE_HAND_PACKET(SetClassLoadout, RuntimeSetClassLoadout,
                      decode_set_class_loadout_payload(reader.rest()),
                      encode_set_class_loadout_payload(*this))

template <class V, class S>
void SetHP::fields(V& v, S& s) {
  // One byte wide, while the health of a WorldUpdate player row has two: 300 fits there but not
  // here.
  v("hp", s.hp);
  v("damage_type", s.damage_type);
  v("source_x", s.source_x);
  v("source_y", s.source_y);
  v("source_z", s.source_z);
}

TF_DEFINE_FIELD_PACKET(SetHP)

template <class V, class S>
void NewPlayerConnection::fields(V& v, S& s) {
  // team precedes class_id here, the reverse of CreatePlayer, so these lines cannot be copied
  // between the two lists.
  v("team", s.team);
  v("class_id", s.class_id);
  v("name", s.name);
  v("local_language", s.local_language);
}

TF_DEFINE_FIELD_PACKET(NewPlayerConnection)

template <class V, class S>
void ChangeEntity::fields(V& v, S& s) {
  v("entity_id", s.entity_id);
  // Has to be visited before the branches: when a packet is read, this call fills s.action, and
  // the tests below then use the received value. Action 7 continues with ammo alone, action 1 with
  // three coordinates, and action 2 ends here. On writing, members that belong to another action
  // are left out, so they do not come back after a round trip.
  v("action", s.action);
  // The action decides what follows; other actions carry nothing more.
  if (s.action == CHANGE_ENTITY_SET_POSITION) {
    v("pos_x", s.pos_x);
    v("pos_y", s.pos_y);
    v("pos_z", s.pos_z);
  } else if (s.action == CHANGE_ENTITY_SET_PLAYER) {
    v("player_id", s.player_id);
  } else if (s.action == CHANGE_ENTITY_SET_TARGET) {
    v("target_id", s.target_id);
  } else if (s.action == CHANGE_ENTITY_SET_AMMO) {
    v("ammo", s.ammo);
  }
}

TF_DEFINE_FIELD_PACKET(ChangeEntity)

template <class V, class S>
void FogColor::fields(V& v, S& s) {
  v("color", s.color);
}

TF_DEFINE_FIELD_PACKET(FogColor)

template <class V, class S>
void POIFocus::fields(V& v, S& s) {
  v("target_x", s.target_x);
  v("target_y", s.target_y);
  v("target_z", s.target_z);
}

TF_DEFINE_FIELD_PACKET(POIFocus)

template <class V, class S>
void DestroyEntity::fields(V& v, S& s) {
  v("entity_id", s.entity_id);
}

TF_DEFINE_FIELD_PACKET(DestroyEntity)

template <class V, class S>
void HitEntity::fields(V& v, S& s) {
  v("entity_id", s.entity_id);
  v("type", s.type);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}

TF_DEFINE_FIELD_PACKET(HitEntity)

template <class V, class S>
void CreateEntity::fields(V& v, S& s) {
  // The Entity record opens with its two-byte entity_id, which puts the roster row key in bytes 1
  // and 2 of the packet. A field placed ahead of set_entity would move it.
  v("set_entity", s.set_entity);
}

TF_DEFINE_FIELD_PACKET(CreateEntity)

template <class V, class S>
void CreateAmbientSound::fields(V& v, S& s) {
  v("name", s.name);
  v("loop_id", s.loop_id);
  v.list8("points", s.points);
}

TF_DEFINE_FIELD_PACKET(CreateAmbientSound)

template <class V, class S>
void PlaySound::fields(V& v, S& s) {
  v("sound_id", s.sound_id);
  v("looping", s.looping);
  v("positioned", s.positioned);
  v("volume", s.volume);
  v("time", s.time);
  v("loop_id", s.loop_id);
  // The position and attenuation are visited even when positioned is false; the flag does not
  // shorten the list.
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("attenuation", s.attenuation);
}

TF_DEFINE_FIELD_PACKET(PlaySound)

template <class V, class S>
void PlayAmbientSound::fields(V& v, S& s) {
  // Apart from this leading name the list matches PlaySound's: the same ten fields in the same
  // order.
  v("name", s.name);
  v("sound_id", s.sound_id);
  v("looping", s.looping);
  v("positioned", s.positioned);
  v("volume", s.volume);
  v("time", s.time);
  v("loop_id", s.loop_id);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("attenuation", s.attenuation);
}

TF_DEFINE_FIELD_PACKET(PlayAmbientSound)

template <class V, class S>
void StopSound::fields(V& v, S& s) {
  // One byte here, so a loop that is to be stopped needs a loop_id from 0 to 255.
  v("loop_id", s.loop_id);
}

TF_DEFINE_FIELD_PACKET(StopSound)

template <class V, class S>
void PlayMusic::fields(V& v, S& s) {
  v("name", s.name);
  v("seconds_played", s.seconds_played);
}

TF_DEFINE_FIELD_PACKET(PlayMusic)

TF_DEFINE_EMPTY_FIELD_PACKET(StopMusic)

template <class V, class S>
void ChangePlayer::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("type", s.type);
  // Visited whatever the type is, unlike in ChangeEntity, where the action selects the fields.
  v("high_minimap_visibility", s.high_minimap_visibility);
}

TF_DEFINE_FIELD_PACKET(ChangePlayer)

template <class V, class S>
void PickPickup::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("pickup_id", s.pickup_id);
  v("burdensome", s.burdensome);
}

TF_DEFINE_FIELD_PACKET(PickPickup)

template <class V, class S>
void BuildPrefabAction::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("prefab_name", s.prefab_name);
  v("position", s.position);
  v("prefab_yaw", s.prefab_yaw);
  v("prefab_pitch", s.prefab_pitch);
  v("prefab_roll", s.prefab_roll);
  v("color", s.color);
  v("from_block_index", s.from_block_index);
  v("to_block_index", s.to_block_index);
  v("add_to_user_blocks", s.add_to_user_blocks);
}

TF_DEFINE_FIELD_PACKET(BuildPrefabAction)

template <class V, class S>
void ErasePrefabAction::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("prefab_name", s.prefab_name);
  v("position", s.position);
  v("prefab_yaw", s.prefab_yaw);
  v("prefab_pitch", s.prefab_pitch);
  v("prefab_roll", s.prefab_roll);
  // No color comes before the indexes and no add_to_user_blocks after them, so this list is not
  // interchangeable with BuildPrefabAction's.
  v("from_block_index", s.from_block_index);
  v("to_block_index", s.to_block_index);
}

TF_DEFINE_FIELD_PACKET(ErasePrefabAction)

template <class V, class S>
void BlockBuild::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  // The one place where this list departs from BlockBuildColored, which ends in a color instead.
  v("block_type", s.block_type);
}

TF_DEFINE_FIELD_PACKET(BlockBuild)

template <class V, class S>
void BlockBuildColored::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("color", s.color);
}

TF_DEFINE_FIELD_PACKET(BlockBuildColored)

template <class V, class S>
void HelpMessage::fields(V& v, S& s) {
  v("delay", s.delay);
  v.list8("message_ids", s.message_ids);
}

TF_DEFINE_FIELD_PACKET(HelpMessage)

template <class V, class S>
void BlockLiberate::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  // No player_id stands between the loop count and x, unlike in BlockBuild.
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}

TF_DEFINE_FIELD_PACKET(BlockLiberate)

}  // namespace tf::protocol
