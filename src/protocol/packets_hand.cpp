// The packets laid out by the hand decoders: their bytes come from the
// decoders and encoders of hand_decoders.h; the field lists below serve the
// log line and the samples only.

#include "protocol/field_codec.h"
#include "protocol/packets.h"

namespace tf::protocol {

namespace {

// The fields every place packet shares; absent ones print as None.
template <class V, class S>
void place_entity_fields(V& v, S& s) {
  // One list fits all place packets because they share RuntimePlaceEntity; which members are
  // present depends on the id. A member added to that struct needs a line here to appear in the
  // log, but reaches the wire only through the place decoder and encoder.
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
  v("face", s.face);
  v("yaw", s.yaw);
  v("ugc_item_id", s.ugc_item_id);
  v("placing", s.placing);
}

}  // namespace

template <class V, class S>
void ClientData::fields(V& v, S& s) {
  // The order here is only the order of display and may differ from that of the bytes.
  v("loop_count", s.loop_count);
  v("player_id", s.player_id);
  v("palette_enabled", s.palette_enabled);
  v("tool_id", s.tool_id);
  v("o_x", s.o_x);
  v("o_y", s.o_y);
  v("o_z", s.o_z);
  v("ooo", s.ooo);
  // Both flag values are listed together with the single states from up to hover. This puts
  // nothing on the wire twice, because encode_client_data_payload alone decides what is written.
  v("input_flags", s.input_flags);
  v("action_flags", s.action_flags);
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
// Defaulted here and not in the class, which makes it a user-provided constructor: ClientData{}
// does not zero the object first, so members start from their own initialisers.
ClientData::ClientData() = default;
// The decoder takes everything left in the reader, so a new member has to be added to the decoder
// and the encoder as well as to the list above.
TF_DEFINE_HAND_PACKET(ClientData, RuntimeClientData, decode_client_data_payload(reader.rest()),
                      encode_client_data_payload(*this))

template <class V, class S>
void SetClassLoadout::fields(V& v, S& s) {
  v("player_id", s.player_id);
  v("class_id", s.class_id);
  v("instant", s.instant);
  // The three lists are separate, each with its own count, so one can be empty while the others
  // are filled.
  v.list8("loadout", s.loadout);
  v.list8("prefabs", s.prefabs);
  v.list8("ugc_tools", s.ugc_tools);
}
SetClassLoadout::SetClassLoadout() = default;
TF_DEFINE_HAND_PACKET(SetClassLoadout, RuntimeSetClassLoadout,
                      decode_set_class_loadout_payload(reader.rest()),
                      encode_set_class_loadout_payload(*this))

template <class V, class S>
void VoiceData::fields(V& v, S& s) {
  v("player_id", s.player_id);
  // Shown next to the blob so that a log line gives the stated size as well as the data; the
  // blob16 call does not use it.
  v("data_size", s.data_size);
  v.blob16("data", s.data);
}
VoiceData::VoiceData() = default;
TF_DEFINE_HAND_PACKET(VoiceData, RuntimeVoiceData, decode_voice_data_payload(reader.rest()),
                      encode_voice_data_payload(*this))

template <class V, class S>
void PlaceFlareBlock::fields(V& v, S& s) {
  // Unlike the place packets below, this one has its own runtime struct and decoder, so it neither
  // takes an ID argument nor shares their helper.
  v("loop_count", s.loop_count);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}
PlaceFlareBlock::PlaceFlareBlock() = default;
TF_DEFINE_HAND_PACKET(PlaceFlareBlock, RuntimePlaceFlareBlock,
                      decode_place_flare_block_payload(reader.rest()),
                      encode_place_flare_block_payload(*this))

template <class V, class S>
void PositionData::fields(V& v, S& s) {
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}
// A plain default is enough here, whereas the place packets start from empty_place_entity(ID),
// because their initial state depends on the id.
PositionData::PositionData() = default;
// Reading and writing are two separate functions, so a change to one needs the matching change in
// the other, or a packet will not survive a round trip.
TF_DEFINE_HAND_PACKET(PositionData, RuntimePositionData, decode_position_data_payload(reader.rest()),
                      encode_position_data_payload(*this))

// The place packets: one layout per id, chosen by the decoder.
#define TF_DEFINE_PLACE_PACKET(P)                                                              \
  template <class V, class S>                                                                  \
  void P::fields(V& v, S& s) {                                                                 \
    place_entity_fields(v, s);                                                                 \
  }                                                                                            \
  P::P() {                                                                                     \
    static_cast<RuntimePlaceEntity&>(*this) = empty_place_entity(ID);                          \
  }                                                                                            \
  TF_DEFINE_HAND_PACKET(P, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()), \
                        encode_place_entity_payload(*this))

TF_DEFINE_PLACE_PACKET(PlaceDynamite)
TF_DEFINE_PLACE_PACKET(PlaceMG)
TF_DEFINE_PLACE_PACKET(PlaceRocketTurret)
TF_DEFINE_PLACE_PACKET(PlaceLandmine)
TF_DEFINE_PLACE_PACKET(PlaceMedPack)
TF_DEFINE_PLACE_PACKET(PlaceRadarStation)
TF_DEFINE_PLACE_PACKET(PlaceC4)
TF_DEFINE_PLACE_PACKET(PlaceUGC)

}  // namespace tf::protocol
