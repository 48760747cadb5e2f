// Field lists of the packet structs, ExplodeCorpse to ChangeTeam in id order.

#include "protocol/field_codec.h"
#include "protocol/packets.h"

namespace tf::protocol {

// Gives each packet one ordered walk over its members, written as a template so that the same list
// can serve whatever visitor V is passed and whatever form S of the struct. The visitor does the
// work; the lists hold no logic beyond the order, the labels and the choice of call, such as rest,
// list8, blob16 or counted. For these packets the order of the calls is the wire order, so moving
// a line changes the format for both ends. Packets without members use the empty macro and need no
// list. The wire kind of a member comes from the family headers.
template <class V, class S>
void ExplodeCorpse::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("show_explosion_effect", s.show_explosion_effect);
}

// The macro sits in the same source file as the list because fields is a template: its body has to
// be visible wherever code is generated from it.
TF_DEFINE_FIELD_PACKET(ExplodeCorpse)

template <class V, class S>
void Damage::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("type", s.type);
  // One byte of quarter units on the wire: 12.5 travels as 50, and a value such as 12.6 cannot
  // come back exactly.
  v("damage", s.damage);
  v("face", s.face);
  v("chunk_check", s.chunk_check);
  v("seed", s.seed);
  // An i16, unlike the u8 player_id above, because it can also hold an entity id, which need not
  // fit in one byte.
  v("causer_id", s.causer_id);
  v("position", s.position);
}

TF_DEFINE_FIELD_PACKET(Damage)

template <class V, class S>
void BlockManagerState::fields(V& v, S& s) {
  // rest has no length of its own and takes what remains of the packet, so it has to stay the last
  // call. The layout inside body is not described by this list.
  v.rest("body", s.body);
}

TF_DEFINE_FIELD_PACKET(BlockManagerState)

TF_DEFINE_EMPTY_FIELD_PACKET(PrefabComplete)

template <class V, class S>
void BlockLine::fields(V& v, S& s) {
  // Both ends of the line travel as given, without sorting: (10, 20, 5) to (14, 20, 5) is visited
  // as 10, 20, 5, 14, 20, 5.
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("x1", s.x1);
  v("y1", s.y1);
  v("z1", s.z1);
  v("x2", s.x2);
  v("y2", s.y2);
  v("z2", s.z2);
}

TF_DEFINE_FIELD_PACKET(BlockLine)

template <class V, class S>
void MinimapBillboard::fields(V& v, S& s) {
  v("entity_id", s.entity_id);
  v("key", s.key);
  // Goes through text_chars with an explicit argument, unlike title or value further down, which
  // use the plain call; the two calls should not be swapped without checking the codec.
  v.text_chars("icon_name", s.icon_name, 64);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("tracking", s.tracking);
  v("color", s.color);
}

TF_DEFINE_FIELD_PACKET(MinimapBillboard)

template <class V, class S>
void MinimapBillboardClear::fields(V& v, S& s) {
  v("entity_id", s.entity_id);
}

TF_DEFINE_FIELD_PACKET(MinimapBillboardClear)

template <class V, class S>
void MinimapZone::fields(V& v, S& s) {
  v("key", s.key);
  v("color", s.color);
  v("x1", s.x1);
  v("y1", s.y1);
  v("z1", s.z1);
  v("x2", s.x2);
  v("y2", s.y2);
  v("z2", s.z2);
  v("icon_scale", s.icon_scale);
  v("icon_id", s.icon_id);
  v("locked_in_zone", s.locked_in_zone);
}

TF_DEFINE_FIELD_PACKET(MinimapZone)

template <class V, class S>
void MinimapZoneClear::fields(V& v, S& s) {
  // Neither key nor color is repeated here, so the six coordinates are all the receiver has to
  // find the zone by. They need to match those sent in MinimapZone, in the same order.
  v("x1", s.x1);
  v("y1", s.y1);
  v("z1", s.z1);
  v("x2", s.x2);
  v("y2", s.y2);
  v("z2", s.z2);
}

TF_DEFINE_FIELD_PACKET(MinimapZoneClear)

template <class V, class S>
void StateData::fields(V& v, S& s) {
  v.rest("body", s.body);
}

TF_DEFINE_FIELD_PACKET(StateData)

template <class V, class S>
void ShootResponse::fields(V& v, S& s) {
  v("damaged", s.damaged);
  v("damage_by", s.damage_by);
  v("blood", s.blood);
  // Three separate f32 values, where Damage passes a single vec3 member.
  v("position_x", s.position_x);
  v("position_y", s.position_y);
  v("position_z", s.position_z);
}

TF_DEFINE_FIELD_PACKET(ShootResponse)

template <class V, class S>
void GenericVoteMessage::fields(V& v, S& s) {
  v("message_type", s.message_type);
  v("player_id", s.player_id);
  v("title", s.title);
  v("description", s.description);
  // The texts above and this list vary in length, so the two flags below have no fixed offset and
  // can only be reached by reading everything before them.
  v.list8("candidates", s.candidates);
  v("allow_revote", s.allow_revote);
  v("can_vote", s.can_vote);
}

TF_DEFINE_FIELD_PACKET(GenericVoteMessage)

template <class V, class S>
void InitiateKickMessage::fields(V& v, S& s) {
  // Both members are a u8, so swapping these lines would still decode without an error: reason 2
  // and target 7 would arrive as reason 7 and target 2.
  v("reason", s.reason);
  v("target_id", s.target_id);
}

TF_DEFINE_FIELD_PACKET(InitiateKickMessage)

template <class V, class S>
void ChatMessage::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("chat_type", s.chat_type);
  v("value", s.value);
}

TF_DEFINE_FIELD_PACKET(ChatMessage)

template <class V, class S>
void LocalisedMessage::fields(V& v, S& s) {
  v("chat_type", s.chat_type);
  v("localise_parameters", s.localise_parameters);
  v("string_id", s.string_id);
  // Each parameter is a text of its own. The flag that says how to treat them,
  // localise_parameters, is read earlier, before the list arrives.
  v.list8("parameters", s.parameters);
  v("override_previous_message", s.override_previous_message);
}

TF_DEFINE_FIELD_PACKET(LocalisedMessage)

template <class V, class S>
void SkyboxData::fields(V& v, S& s) {
  v("value", s.value);
}

TF_DEFINE_FIELD_PACKET(SkyboxData)

TF_DEFINE_EMPTY_FIELD_PACKET(MapEnded)

TF_DEFINE_EMPTY_FIELD_PACKET(ShowGameStats)

TF_DEFINE_EMPTY_FIELD_PACKET(MapDataStart)

template <class V, class S>
void MapSyncStart::fields(V& v, S& s) {
  v("size", s.size);
}

TF_DEFINE_FIELD_PACKET(MapSyncStart)

template <class V, class S>
void MapDataChunk::fields(V& v, S& s) {
  // blob16 carries its own length, which is what allows percent_complete to follow the data.
  v.blob16("data", s.data);
  v("percent_complete", s.percent_complete);
}

TF_DEFINE_FIELD_PACKET(MapDataChunk)

template <class V, class S>
void MapSyncChunk::fields(V& v, S& s) {
  // The reverse order of MapDataChunk: data has no length here and runs to the end of the packet,
  // so the percentage has to come first.
  v("percent_complete", s.percent_complete);
  v.rest("data", s.data);
}

TF_DEFINE_FIELD_PACKET(MapSyncChunk)

TF_DEFINE_EMPTY_FIELD_PACKET(MapDataEnd)

TF_DEFINE_EMPTY_FIELD_PACKET(MapSyncEnd)

template <class V, class S>
void MapDataValidation::fields(V& v, S& s) {
  v("crc", s.crc);
}

TF_DEFINE_FIELD_PACKET(MapDataValidation)

template <class V, class S>
void PlayerLeft::fields(V& v, S& s) {
  v("player_id", s.player_id);
}

TF_DEFINE_FIELD_PACKET(PlayerLeft)

TF_DEFINE_EMPTY_FIELD_PACKET(ProgressBar)

template <class V, class S>
void GameStats::fields(V& v, S& s) {
  v("team_id", s.team_id);
  // Has to be visited before the two lists, since a reader needs the count to know how many items
  // to take. The list does not work it out from the vectors, so whoever fills the packet sets it
  // to match both.
  v("noOfStats", s.noOfStats);
  // The lists follow one another and are not interleaved: with noOfStats 3 the order is three
  // player_ids, then three types.
  v.counted("player_ids", s.player_ids, s.noOfStats);
  v.counted("types", s.types, s.noOfStats);
}

TF_DEFINE_FIELD_PACKET(GameStats)

template <class V, class S>
void UGCObjectives::fields(V& v, S& s) {
  v("mode", s.mode);
  v("noOfObjectives", s.noOfObjectives);
  // Same scheme as GameStats: one count governs both lists, with all the ids ahead of all the
  // values.
  v.counted("objective_ids", s.objective_ids, s.noOfObjectives);
  v.counted("objective_values", s.objective_values, s.noOfObjectives);
}

TF_DEFINE_FIELD_PACKET(UGCObjectives)

template <class V, class S>
void Restock::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("type", s.type);
}

TF_DEFINE_FIELD_PACKET(Restock)

template <class V, class S>
void DropPickup::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("pickup_id", s.pickup_id);
  v("position", s.position);
  v("velocity", s.velocity);
}

TF_DEFINE_FIELD_PACKET(DropPickup)

template <class V, class S>
void ForceShowScores::fields(V& v, S& s) {
  v("forced", s.forced);
}

TF_DEFINE_FIELD_PACKET(ForceShowScores)

template <class V, class S>
void ShowTextMessage::fields(V& v, S& s) {
  // A u8 and an f32, so five bytes of payload.
  v("message_id", s.message_id);
  v("duration", s.duration);
}

TF_DEFINE_FIELD_PACKET(ShowTextMessage)

template <class V, class S>
void WeaponReload::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("tool_id", s.tool_id);
  v("is_done", s.is_done);
}

TF_DEFINE_FIELD_PACKET(WeaponReload)

template <class V, class S>
void ChangeTeam::fields(V& v, S& s) {
  // No player id travels with the team, so the receiver has to know from elsewhere whom the change
  // concerns.
  v("team", s.team);
}

TF_DEFINE_FIELD_PACKET(ChangeTeam)

}  // namespace tf::protocol
