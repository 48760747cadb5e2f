// Field lists of the packet structs, ChangeClass to SetGroundColors in id order.

#include "protocol/field_codec.h"
#include "protocol/packets.h"

namespace tf::protocol {

// Supplies the member walks for a second run of packets, which fall into two groups. For those
// closed by the field macro, the order of the visitor calls is the wire order. The place packets,
// VoiceData, PlaceFlareBlock and PositionData are closed by the hand macro instead: a decode
// function gets the rest of the reader, an encode function gets the packet, and the list only
// names the members for visitors. Before changing a layout, check which macro follows the list,
// since that decides whether the list or the decoder and encoder pair has to change.
template <class V, class S>
void ChangeClass::fields(V& v, S& s) {
  v("class_id", s.class_id);
}

TF_DEFINE_FIELD_PACKET(ChangeClass)

template <class V, class S>
void LockTeam::fields(V& v, S& s) {
  // LockTeam, TeamLockClass and TeamLockScore visit the same two members in the same order, so
  // only the packet id tells them apart.
  v("team_id", s.team_id);
  v("locked", s.locked);
}

TF_DEFINE_FIELD_PACKET(LockTeam)

template <class V, class S>
void TeamLockClass::fields(V& v, S& s) {
  v("team_id", s.team_id);
  v("locked", s.locked);
}

TF_DEFINE_FIELD_PACKET(TeamLockClass)

template <class V, class S>
void TeamLockScore::fields(V& v, S& s) {
  v("team_id", s.team_id);
  v("locked", s.locked);
}

TF_DEFINE_FIELD_PACKET(TeamLockScore)

template <class V, class S>
void TeamInfiniteBlocks::fields(V& v, S& s) {
  v("team_id", s.team_id);
  v("infinite_blocks", s.infinite_blocks);
}

TF_DEFINE_FIELD_PACKET(TeamInfiniteBlocks)

template <class V, class S>
void DisplayCountdown::fields(V& v, S& s) {
  v("timer", s.timer);
}

TF_DEFINE_FIELD_PACKET(DisplayCountdown)

template <class V, class S>
void SetScore::fields(V& v, S& s) {
  // The list passes these four on without checking that they fit together; a valid combination is
  // the sender's concern.
  v("type", s.type);
  v("reason", s.reason);
  v("specifier", s.specifier);
  v("value", s.value);
}

TF_DEFINE_FIELD_PACKET(SetScore)

TF_DEFINE_EMPTY_FIELD_PACKET(UseCommand)

template <class V, class S>
void PlaceMG::fields(V& v, S& s) {
  // The place packets share one helper, so a member added there shows up for each of them at once.
  place_entity_fields(v, s);
}

// ID is the packet's own id, 87 for PlaceMG in the entity table. It is handed to the shared
// decoder because place layouts differ by id, and the bytes alone do not say which one applies.
// The encoder takes no id argument, only the packet.
TF_DEFINE_HAND_PACKET(PlaceMG, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void PlaceRocketTurret::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceRocketTurret, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void PlaceLandmine::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceLandmine, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void PlaceMedPack::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceMedPack, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void PlaceRadarStation::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceRadarStation, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void PlaceC4::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceC4, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

TF_DEFINE_EMPTY_FIELD_PACKET(DetonateC4)

template <class V, class S>
void BlockSuckerPacket::fields(V& v, S& s) {
  // An i32 and three u8 values, so seven bytes of payload. The packet travels in both directions,
  // and this one order serves reading and writing.
  v("loop_count", s.loop_count);
  v("shooter_id", s.shooter_id);
  v("state", s.state);
  v("shot", s.shot);
}

TF_DEFINE_FIELD_PACKET(BlockSuckerPacket)

template <class V, class S>
void UseDisguise::fields(V& v, S& s) {
  // active comes before loop_count here, while BlockSuckerPacket and other packets start with
  // loop_count. Reordering it to look like them would break the format.
  v("active", s.active);
  v("loop_count", s.loop_count);
}

TF_DEFINE_FIELD_PACKET(UseDisguise)

template <class V, class S>
void PlaceUGC::fields(V& v, S& s) {
  place_entity_fields(v, s);
}

TF_DEFINE_HAND_PACKET(PlaceUGC, RuntimePlaceEntity, decode_place_entity_payload(ID, reader.rest()),
                      encode_place_entity_payload(*this))

template <class V, class S>
void InitialUGCBatch::fields(V& v, S& s) {
  // list16 and not list8: the wider count leaves room for more than 255 items in one batch.
  v.list16("items", s.items);
}

TF_DEFINE_FIELD_PACKET(InitialUGCBatch)

TF_DEFINE_EMPTY_FIELD_PACKET(RequestUGCEntities)

template <class V, class S>
void UGCMessage::fields(V& v, S& s) {
  v("message_id", s.message_id);
}

TF_DEFINE_FIELD_PACKET(UGCMessage)

template <class V, class S>
void UGCMapInfo::fields(V& v, S& s) {
  // The image bytes run to the end of the packet without a length, so nothing can be added after
  // them.
  v.rest("png_data", s.png_data);
}

TF_DEFINE_FIELD_PACKET(UGCMapInfo)

template <class V, class S>
void VoiceData::fields(V& v, S& s) {
  v("player_id", s.player_id);
  // A member in its own right: the blob16 call below does not take it as a length, so code that
  // fills the packet has to keep it in step with data.
  v("data_size", s.data_size);
  v.blob16("data", s.data);
}

// The decoder gets all remaining bytes, so the calls above do not steer how the payload is read.
TF_DEFINE_HAND_PACKET(VoiceData, RuntimeVoiceData, decode_voice_data_payload(reader.rest()),
                      encode_voice_data_payload(*this))

template <class V, class S>
void PlaceFlareBlock::fields(V& v, S& s) {
  v("loop_count", s.loop_count);
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}

TF_DEFINE_HAND_PACKET(PlaceFlareBlock, RuntimePlaceFlareBlock,
                      decode_place_flare_block_payload(reader.rest()),
                      encode_place_flare_block_payload(*this))

template <class V, class S>
void SteamSessionTicket::fields(V& v, S& s) {
  // Carries its own length, so the reader knows where the ticket ends and the trailer begins. The
  // secret variant lets a visitor treat these bytes differently from an ordinary blob, for example
  // when it prints.
  v.secret_blob32("ticket", s.ticket);
  // Takes what is left after the ticket. Placed first, it would swallow the ticket as well.
  v.rest("trailer", s.trailer);
}

TF_DEFINE_FIELD_PACKET(SteamSessionTicket)

template <class V, class S>
void TerritoryBaseState::fields(V& v, S& s) {
  v("base_index", s.base_index);
  v("action", s.action);
  v("controlled_by", s.controlled_by);
  v("attacked_by", s.attacked_by);
  v("capture_amount", s.capture_amount);
}

TF_DEFINE_FIELD_PACKET(TerritoryBaseState)

template <class V, class S>
void LockToZone::fields(V& v, S& s) {
  // Corners are passed on as they stand; the list does not put the smaller coordinate first.
  v("x1", s.x1);
  v("y1", s.y1);
  v("z1", s.z1);
  v("x2", s.x2);
  v("y2", s.y2);
  v("z2", s.z2);
}

TF_DEFINE_FIELD_PACKET(LockToZone)

template <class V, class S>
void ClientInMenu::fields(V& v, S& s) {
  v("in_menu", s.in_menu);
}

TF_DEFINE_FIELD_PACKET(ClientInMenu)

template <class V, class S>
void Password::fields(V& v, S& s) {
  // Uses secret and not the plain call, so that a visitor can tell a password from ordinary text.
  // The plain call would lose that distinction.
  v.secret("password", s.password);
}

TF_DEFINE_FIELD_PACKET(Password)

TF_DEFINE_EMPTY_FIELD_PACKET(PasswordNeeded)

template <class V, class S>
void PasswordProvided::fields(V& v, S& s) {
  v.secret("password", s.password);
}

TF_DEFINE_FIELD_PACKET(PasswordProvided)

template <class V, class S>
void InitialInfo::fields(V& v, S& s) {
  // An opaque tail: the members inside body are laid out elsewhere, and a change to them does not
  // show in this list.
  v.rest("body", s.body);
}

TF_DEFINE_FIELD_PACKET(InitialInfo)

template <class V, class S>
void ForceTeamJoin::fields(V& v, S& s) {
  v("team_id", s.team_id);
  v("instant", s.instant);
}

TF_DEFINE_FIELD_PACKET(ForceTeamJoin)

template <class V, class S>
void PositionData::fields(V& v, S& s) {
  v("x", s.x);
  v("y", s.y);
  v("z", s.z);
}

// A hand packet although it has just three members, so the width and scaling of x, y and z have to
// be looked up in its decoder and encoder.
TF_DEFINE_HAND_PACKET(PositionData, RuntimePositionData, decode_position_data_payload(reader.rest()),
                      encode_position_data_payload(*this))

template <class V, class S>
void TeamProgress::fields(V& v, S& s) {
  v("team_id", s.team_id);
  v("visible", s.visible);
  // Sent beside numerator and denominator and not computed from them: a sender that sets 3 and 4
  // still has to fill in percent itself.
  v("percent", s.percent);
  v("numerator", s.numerator);
  v("denominator", s.denominator);
  v("show_as_percent", s.show_as_percent);
  v("show_particle", s.show_particle);
  v("show_previous", s.show_previous);
  v("icon_id", s.icon_id);
}

TF_DEFINE_FIELD_PACKET(TeamProgress)

template <class V, class S>
void SetGroundColors::fields(V& v, S& s) {
  // The list is the whole payload; its count comes first, so an empty list is still a well-formed
  // packet.
  v.list8("ground_colors", s.ground_colors);
}

TF_DEFINE_FIELD_PACKET(SetGroundColors)

}  // namespace tf::protocol
