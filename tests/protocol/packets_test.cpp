/*
 * Checks the packet codec from both ends: sample packets are encoded, decoded and encoded again,
 * and chosen packets are compared with literal bytes. generate() writes the id at byte 0 and the
 * fields after it, while from_body and decode_packet take the bytes behind the id, which is why
 * the tests strip one byte with subspan(1) before decoding. The packet table supplies ids, names
 * and factories, so the loops over all_packets() take in an added packet without an edit, but its
 * id must be added to the expected map. Further tests cover client-only decoding, truncated input,
 * log formatting and the numeric conversions that the fields rely on.
 */
#include "protocol/packets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "protocol/conversions.h"
#include "protocol/packet_table.h"

namespace tf::protocol {
namespace {

using ::testing::HasSubstr;

// Each packet is tried with four seeds and once with its defaults. Both the fields and the
// re-encoded bytes are compared, so a field that is written but read back differently shows up in
// at least one of the two checks.
TEST(PacketTable, EveryPacketRoundTrips) {
  for (const PacketInfo& info : all_packets()) {
    for (std::uint32_t seed : {1U, 2U, 77U, 4096U}) {
      const auto sample = make_sample_packet(info.id, seed);
      // ASSERT rather than EXPECT, because the lines below dereference the pointer.
      ASSERT_NE(sample, nullptr);
      const Bytes body = sample->generate();
      ASSERT_FALSE(body.empty());
      EXPECT_EQ(body[0], info.id) << info.name;
      const auto back = decode_packet(info.id, std::span(body).subspan(1));
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(back->equals(*sample))
          << info.name << " seed " << seed << ": " << format_packet_fields(*sample) << " vs "
          << format_packet_fields(*back);
      EXPECT_EQ(back->generate(), body) << info.name;
    }
    // A default packet round-trips too (empty lists, empty texts).
    const auto empty = info.make();
    const Bytes body = empty->generate();
    EXPECT_TRUE(decode_packet(info.id, std::span(body).subspan(1))->equals(*empty)) << info.name;
  }
}

// The map is a second, hand-kept copy of the ids. Renumbering or renaming a packet in the table
// fails here until the map is changed to match, which keeps a wire change from passing unnoticed.
TEST(PacketTable, IdsMatchTheVocabularyAndOurOwnIds) {
  // Ids this codec owns (PROTOCOL.md), then the ids the protocol fixes.
  const std::map<std::string, int> expected = {
      {"WorldUpdate", 2},
      {"CreatePlayer", 5},
      {"KillAction", 9},
      {"SetHP", 14},
      {"FogColor", 17},
      {"ChangePlayer", 28},
      {"PickPickup", 29},
      {"HelpMessage", 34},
      {"PrefabComplete", 39},
      {"ShootResponse", 46},
      {"MapSyncStart", 55},
      {"MapSyncChunk", 57},
      {"MapSyncEnd", 59},
      {"ClockSync", 0},
      {"PlaceDynamite", 1},
      {"ClientData", 4},
      {"ShootPacket", 6},
      {"PaintBlockPacket", 7},
      {"ShootFeedbackPacket", 8},
      {"UseOrientedItem", 10},
      {"SetColor", 11},
      {"SetUGCEditMode", 12},
      {"SetClassLoadout", 13},
      {"NewPlayerConnection", 15},
      {"ChangeEntity", 16},
      {"POIFocus", 18},
      {"DestroyEntity", 19},
      {"HitEntity", 20},
      {"CreateEntity", 21},
      {"CreateAmbientSound", 22},
      {"PlaySound", 23},
      {"PlayAmbientSound", 24},
      {"StopSound", 25},
      {"PlayMusic", 26},
      {"StopMusic", 27},
      {"BuildPrefabAction", 30},
      {"ErasePrefabAction", 31},
      {"BlockBuild", 32},
      {"BlockBuildColored", 33},
      {"BlockLiberate", 35},
      {"ExplodeCorpse", 36},
      {"Damage", 37},
      {"BlockManagerState", 38},
      {"BlockLine", 40},
      {"MinimapBillboard", 41},
      {"MinimapBillboardClear", 42},
      {"MinimapZone", 43},
      {"MinimapZoneClear", 44},
      {"StateData", 45},
      {"GenericVoteMessage", 47},
      {"InitiateKickMessage", 48},
      {"ChatMessage", 49},
      {"LocalisedMessage", 50},
      {"SkyboxData", 51},
      {"MapEnded", 52},
      {"ShowGameStats", 53},
      {"MapDataStart", 54},
      {"MapDataChunk", 56},
      {"MapDataEnd", 58},
      {"MapDataValidation", 60},
      {"PlayerLeft", 64},
      {"ProgressBar", 65},
      {"GameStats", 67},
      {"UGCObjectives", 68},
      {"Restock", 69},
      {"DropPickup", 71},
      {"ForceShowScores", 72},
      {"ShowTextMessage", 73},
      {"WeaponReload", 76},
      {"ChangeTeam", 77},
      {"ChangeClass", 78},
      {"LockTeam", 79},
      {"TeamLockClass", 80},
      {"TeamLockScore", 81},
      {"TeamInfiniteBlocks", 82},
      {"DisplayCountdown", 84},
      {"SetScore", 85},
      {"UseCommand", 86},
      {"PlaceMG", 87},
      {"PlaceRocketTurret", 88},
      {"PlaceLandmine", 89},
      {"PlaceMedPack", 90},
      {"PlaceRadarStation", 91},
      {"PlaceC4", 92},
      {"DetonateC4", 93},
      {"BlockSuckerPacket", 94},
      {"UseDisguise", 95},
      {"PlaceUGC", 97},
      {"InitialUGCBatch", 98},
      {"RequestUGCEntities", 99},
      {"UGCMessage", 100},
      {"UGCMapInfo", 102},
      {"VoiceData", 103},
      {"PlaceFlareBlock", 104},
      {"SteamSessionTicket", 105},
      {"TerritoryBaseState", 106},
      {"LockToZone", 108},
      {"ClientInMenu", 110},
      {"Password", 111},
      {"PasswordNeeded", 112},
      {"PasswordProvided", 113},
      {"InitialInfo", 114},
      {"ForceTeamJoin", 115},
      {"PositionData", 116},
      {"TeamProgress", 117},
      {"SetGroundColors", 118},
  };
  std::set<int> seen;
  for (const PacketInfo& info : all_packets()) {
    // insert().second is false when the id is already in the set, so two packets sharing an id are
    // reported.
    EXPECT_TRUE(seen.insert(info.id).second) << "duplicate id " << int(info.id);
    const auto it = expected.find(std::string(info.name));
    ASSERT_NE(it, expected.end()) << info.name;
    EXPECT_EQ(info.id, it->second) << info.name;
    EXPECT_EQ(get_packet_name(info.id), info.name);
  }
  // The loop proves that the ids are distinct and that each table name maps to its expected id.
  // Equal sizes then leave no room for an expected packet that the table lacks.
  EXPECT_EQ(seen.size(), expected.size());
  // 3 and 240 belong to no packet and -1 lies outside a byte; the lookup takes all three and
  // answers with a fixed name instead of failing.
  EXPECT_EQ(get_packet_name(3), "Unknown");
  EXPECT_EQ(get_packet_name(240), "Unknown");
  EXPECT_EQ(get_packet_name(-1), "Unknown");
}

// Being in the table is not enough to be accepted from a client. Ids such as 5 and 114 are known
// packets but are not client packets, while 3 and 240 are not packets at all; both kinds give
// false.
TEST(PacketTable, ClientLoadersHoldOnlyWhatClientsSend) {
  for (int id : {0, 1, 4, 6, 7, 13, 15, 49, 60, 77, 86, 97, 103, 105, 110, 111, 113, 116}) {
    EXPECT_TRUE(is_client_packet(id)) << id;
  }
  for (int id : {2, 3, 5, 9, 21, 45, 65, 114, 112, 240}) EXPECT_FALSE(is_client_packet(id)) << id;
  // CreatePlayer is in the table, yet the client decoder returns null for it. The empty body
  // raises no NoDataLeft, so the refusal does not depend on the payload.
  EXPECT_EQ(decode_client_packet(5, Bytes{}), nullptr);
}

// Truncated input must end in an exception, not in a packet with made-up fields.
TEST(PacketCodec, ShortBodiesRaiseNoDataLeft) {
  EXPECT_THROW(decode_packet(49, Bytes{1, 2, 'h', 'i'}), NoDataLeft);  // no NUL
  EXPECT_THROW(decode_packet(32, Bytes{1, 2, 3}), NoDataLeft);
  EXPECT_THROW(decode_packet(98, Bytes{5, 0, 1}), NoDataLeft);  // count says 5 records
  // Fourteen bytes are one short of the 15-byte ClientData body decoded further down, and this
  // packet reports it with DecodeError.
  EXPECT_THROW(decode_packet(4, Bytes(14, 0)), DecodeError);
}

TEST(PacketCodec, ClockSyncReadsTheClientsShortForm) {
  // Four bytes hold only the client time, little-endian, so 0x10 reads as 16. The missing loop
  // count is left at 0 and does not raise NoDataLeft.
  const ClockSync sync = ClockSync::from_body(Bytes{0x10, 0, 0, 0});
  EXPECT_EQ(sync.client_time, 16);
  EXPECT_EQ(sync.server_loop_count, 0);
  ClockSync reply;
  reply.client_time = 16;
  reply.server_loop_count = 300;
  // The reply has the long form of nine bytes: the id 0, then 16 and 300 as four bytes each. 300
  // is 0x012C, sent as 2C 01 00 00.
  EXPECT_EQ(reply.generate(), (Bytes{0, 0x10, 0, 0, 0, 0x2C, 0x01, 0, 0}));
}

TEST(PacketCodec, CreatePlayerNameIsCutOnACharacterBoundary) {
  CreatePlayer p;
  p.name = "abcdefghijklm\xC3\xA9xyz";  // the cut at 15 bytes falls inside é
  p.team = 2;
  const Bytes body = p.generate();
  const CreatePlayer back = CreatePlayer::from_body(std::span(body).subspan(1));
  // Thirteen letters and the two bytes of é fill the 15 bytes exactly, so é stays and xyz goes.
  EXPECT_EQ(back.name, "abcdefghijklm\xC3\xA9");
  // With fourteen letters é would take bytes 15 and 16. Cutting at 15 would leave half a
  // character, so the whole of é is dropped and 14 bytes remain.
  p.name = "abcdefghijklmn\xC3\xA9";
  const Bytes second = p.generate();
  EXPECT_EQ(CreatePlayer::from_body(std::span(second).subspan(1)).name, "abcdefghijklmn");
  EXPECT_EQ(body[1], 0);  // player_id first, as the send path's row key expects
}

TEST(PacketCodec, MinimapIconNameIsCutToSixtyFourCharacters) {
  MinimapBillboard b;
  std::string icon;
  // Each é is one character but two bytes, so the name is 70 characters and 140 bytes long.
  for (int i = 0; i < 70; ++i) icon += "\xC3\xA9";
  b.icon_name = icon;
  const Bytes body = b.generate();
  // The limit counts characters, not bytes: 64 of them at two bytes each give the 128 bytes kept
  // here. A byte limit of 64 would keep only 32.
  EXPECT_EQ(MinimapBillboard::from_body(std::span(body).subspan(1)).icon_name, icon.substr(0, 128));
}

TEST(PacketCodec, EntityIdsTravelAsSignedShorts) {
  // Ids above 32767 wrap by 65536: 40000 - 65536 = -25536, and 65535 becomes -1. 32767 is the
  // largest id that keeps its value.
  EXPECT_EQ(wire_entity_id(40000), -25536);
  EXPECT_EQ(wire_entity_id(32767), 32767);
  EXPECT_EQ(wire_entity_id(65535), -1);
  CreateEntity create;
  create.set_entity.entity_id = wire_entity_id(65535);
  const Bytes body = create.generate();
  EXPECT_EQ(body[0], 21);
  // -1 as a 16-bit value is FF FF, so both bytes behind the packet id are 0xFF.
  EXPECT_EQ(body[1], 0xFF);
  EXPECT_EQ(body[2], 0xFF);
}

TEST(PacketCodec, ChangeEntityCarriesOnlyItsActionsValue) {
  ChangeEntity change;
  change.entity_id = 7;
  change.action = CHANGE_ENTITY_SET_TARGET;
  change.target_id = -1;
  // The entity id 7 takes two bytes, the action 5 one, and the target -1 goes as the single byte
  // 0xFF. No position is written for this action.
  EXPECT_EQ(change.generate(), (Bytes{16, 7, 0, 5, 0xFF}));
  change.action = CHANGE_ENTITY_SET_POSITION;
  // Four bytes of id, entity id and action, then 12 bytes of position, make 16.
  EXPECT_EQ(change.generate().size(), 16U);
  change.action = 2;
  // Action 2 has no value of its own, so the packet ends after the action, although target_id is
  // still set in the struct.
  EXPECT_EQ(change.generate().size(), 4U);
}

// Builds one player row and one turret row and reads them back at fixed offsets. A field added,
// removed or resized in the row shifts what follows it and fails these checks.
TEST(PacketCodec, WorldUpdateLayout) {
  WorldUpdate update;
  update.loop_count = 1000;
  WorldUpdatePlayerRow row;
  row.player_id = 9;
  row.position = {1.0F, 2.0F, 3.0F};
  row.ping = 80;
  row.health = 100;
  row.tool_id = 4;
  row.jetpack_fuel = 2.5F;
  update.players.push_back(row);
  update.rocket_turrets.push_back({wire_entity_id(40000), 270.0F, -10.5F});
  const Bytes body = update.generate();
  // The two single 2s are the 16-bit counts of entity rows and turret rows. Both are written even
  // when a list is empty, as the entity list is here.
  ASSERT_EQ(body.size(),
            WORLD_UPDATE_HEADER_SIZE + WORLD_UPDATE_PLAYER_ROW_SIZE + 2 + 2 + WORLD_UPDATE_TURRET_ROW_SIZE);
  EXPECT_EQ(body[0], 2);
  EXPECT_EQ(body[1] | (body[2] << 8), 1000);
  EXPECT_EQ(body[5], 1);
  const std::size_t r = WORLD_UPDATE_HEADER_SIZE;
  EXPECT_EQ(body[r], 9);
  EXPECT_EQ(body[r + 37], 80);
  EXPECT_EQ(body[r + 43], 100);
  EXPECT_EQ(body[r + WORLD_UPDATE_PLAYER_TOOL_OFFSET], 4);
  EXPECT_EQ(body[r + 49], 255);
  // Fuel travels in 1/64 steps: 2.5 * 64 = 160.
  EXPECT_EQ(body[r + 50] | (body[r + 51] << 8), 160);
  // Skips the player row and the two 16-bit counts to reach the first turret row.
  const std::size_t t = r + WORLD_UPDATE_PLAYER_ROW_SIZE + 4;
  EXPECT_EQ(static_cast<std::int16_t>(body[t] | (body[t + 1] << 8)), -25536);
  // Angles go as signed 1/64 steps. 270 * 64 = 17280 would fit in 16 bits, but the angle is first
  // brought to -90, giving -5760.
  EXPECT_EQ(static_cast<std::int16_t>(body[t + 2] | (body[t + 3] << 8)), -90 * 64);  // 270 taken to -90
  // -10.5 * 64 = -672; this angle needs no wrapping.
  EXPECT_EQ(static_cast<std::int16_t>(body[t + 4] | (body[t + 5] << 8)), -672);
}

TEST(PacketCodec, WorldUpdateEntityRowsFollowTheirPropertyCounts) {
  // A body without its id byte: loop count 1000 in four bytes, no players, then one entity row,
  // each count in two bytes.
  Bytes body{0xE8, 3, 0, 0, 0, 0, 1, 0};
  Bytes row(33, 0);
  row[0] = 5;
  // Bytes 30 and 31 are property counts. With 1 and 2 in them the row grows by 4 + 4 bytes, from
  // 33 to 41, and the decoder must use the counts to find where the row ends.
  row[30] = 1;
  row[31] = 2;
  row.resize(33 + 4 + 4, 0x11);
  body.insert(body.end(), row.begin(), row.end());
  // The turret count, zero. It is read from the right place only if the entity row was measured
  // correctly.
  body.insert(body.end(), {0, 0});
  const WorldUpdate update = WorldUpdate::from_body(body);
  ASSERT_EQ(update.entity_rows.size(), 1U);
  // The entity row is kept as raw bytes, not split into fields.
  EXPECT_EQ(update.entity_rows[0], row);
  Bytes cut = body;
  // Three bytes less removes the turret count and the last byte of the entity row, so the row is
  // one byte short of what its counts announce.
  cut.resize(cut.size() - 3);
  EXPECT_THROW(WorldUpdate::from_body(cut), NoDataLeft);
}

TEST(PacketCodec, GameStatsSurvivesDecodeEditAndGenerate) {
  GameStats stats;
  stats.team_id = 2;
  stats.noOfStats = 2;
  stats.player_ids = {4, 7};
  stats.types = {1, 3};
  const Bytes body = stats.generate();
  // After the team and the count, all the player ids come first and then all the types, not pairs
  // of the two.
  EXPECT_EQ(body, (Bytes{67, 2, 2, 4, 7, 1, 3}));
  GameStats edited = GameStats::from_body(std::span(body).subspan(1));
  edited.types[1] = 9;
  // Only the last byte changes, so decoding keeps enough to write an edited packet out again.
  EXPECT_EQ(edited.generate(), (Bytes{67, 2, 2, 4, 7, 1, 9}));
}

TEST(PacketCodec, FormatFieldsForLogs) {
  ChatMessage chat;
  chat.player_id = 255;
  chat.chat_type = 2;
  chat.value = "hello";
  // Fields are printed in order of name, with text in single quotes.
  EXPECT_EQ(format_packet_fields(chat), "chat_type=2, player_id=255, value='hello'");
  EXPECT_EQ(format_packet_fields(MapEnded{}), "(no fields)");

  chat.value = std::string(60, 'x');
  // Text is cut after 50 characters and marked with dots, so a long chat message cannot flood a
  // log line.
  EXPECT_THAT(format_packet_fields(chat), HasSubstr("value='" + std::string(50, 'x') + "...'"));

  CreatePlayer p;
  p.loadout = {1, 2, 3, 4, 5, 6};
  p.ori_x = 0.5F;
  EXPECT_THAT(format_packet_fields(p), HasSubstr("loadout=list[6 items]"));
  // A whole float keeps its decimal, 0.0 and not 0, so it can be told from an integer.
  EXPECT_THAT(format_packet_fields(p), HasSubstr("ori_x=0.5, ori_y=0.0"));
  MapSyncChunk chunk;
  chunk.data.assign(40, 0);
  // Forty bytes are shown by their count only, whereas the two bytes below are printed in full
  // with escapes for the unprintable one.
  EXPECT_THAT(format_packet_fields(chunk), HasSubstr("data=bytes[40]"));
  chunk.data = {'a', 0};
  EXPECT_THAT(format_packet_fields(chunk), HasSubstr("data=b'a\\x00'"));
}

TEST(PacketCodec, SecretsNeverReachTheLogLine) {
  const std::string secret = "hunter2";
  Bytes password{111};
  password.insert(password.end(), secret.begin(), secret.end());
  password.push_back(0);
  // The logging parser takes the whole packet with its id byte, unlike decode_packet.
  const auto line = try_parse_packet_for_logging(111, password);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ::testing::Not(HasSubstr(secret)));
  // The line still tells the length, seven bytes for this text without its NUL, so an empty or
  // cut-off value can be noticed.
  EXPECT_THAT(*line, HasSubstr("7 bytes"));

  const Bytes ticket{105, 4, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  const auto ticket_line = try_parse_packet_for_logging(105, ticket);
  ASSERT_TRUE(ticket_line.has_value());
  // Looks for the escaped form, since that is how raw bytes would appear in a log line.
  EXPECT_THAT(*ticket_line, ::testing::Not(HasSubstr("\\xde")));
  EXPECT_THAT(*ticket_line, HasSubstr("ticket=<hidden, 4 bytes>"));
}

TEST(PacketCodec, LoggingParse) {
  // An id without a packet gives no line at all, while a known id with a bad body gives a line
  // that holds the error.
  EXPECT_EQ(try_parse_packet_for_logging(3, Bytes{3, 1}), std::nullopt);
  // Fifteen bytes in total, of which the first is the id, so the reported payload is 14.
  EXPECT_EQ(try_parse_packet_for_logging(4, Bytes(15, 4)), "(parse error: ClientData payload too short: 14)");
  EXPECT_EQ(try_parse_packet_for_logging(49, Bytes{49, 1}), "(parse error: No data left)");
  const auto line =
      try_parse_packet_for_logging(87, Bytes{87, 9, 0, 0, 0, 4, 10, 0, 20, 0, 30, 0, 0x80, 0x00});
  EXPECT_EQ(
      *line,
      "face=None, loop_count=9, placing=None, player_id=4, ugc_item_id=None, x=10, y=20, yaw=2.0, z=30");
}

TEST(PacketCodec, HandLaidPacketsUseTheHandDecoders) {
  Bytes body(15, 0);
  // One byte holds two fields: 0x85 is the flag 0x80 plus the player id 5.
  body[4] = 0x85;
  const ClientData data = ClientData::from_body(body);
  EXPECT_EQ(data.player_id, 5);
  EXPECT_TRUE(data.palette_enabled);
  PlaceMG mg;
  EXPECT_EQ(mg.layout_id, 87);
  EXPECT_EQ(mg.generate().size(), 14U);
}

TEST(Conversions, SixtyFourthsAndGravity) {
  // The unsigned form multiplies by 64 and clamps to 16 bits: 1.5 gives 96, -3.0 gives 0, and 2000
  // * 64 = 128000 is held at 65535.
  EXPECT_EQ(to_sixty_fourths_unsigned(1.5), 96);
  EXPECT_EQ(to_sixty_fourths_unsigned(-3.0), 0);
  EXPECT_EQ(to_sixty_fourths_unsigned(2000.0), 65535);
  EXPECT_EQ(to_sixty_fourths_unsigned(0.5 / 64.0), 0);  // half to even
  EXPECT_EQ(to_sixty_fourths_unsigned(1.5 / 64.0), 2);
  EXPECT_EQ(to_sixty_fourths_signed(-1.0), -64);
  // NaN has no integer value to convert to, so it is mapped to 0.
  EXPECT_EQ(to_sixty_fourths_signed(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_DOUBLE_EQ(wire_gravity(1.0), 1.0);
  EXPECT_DOUBLE_EQ(wire_gravity(0.5 / 64.0), 1.0 / 64.0);  // floor(x + 0.5): halves go up
  // 0.3 * 64 = 19.2, and floor(19.7) is 19. Gravity rounds halves up, unlike the 1/64 conversions
  // above, so the two must not be swapped.
  EXPECT_DOUBLE_EQ(wire_gravity(0.3), 19.0 / 64.0);
  EXPECT_EQ(to_quarter_units(1.5), 6);
  EXPECT_EQ(to_quarter_units(0.125), 1);  // floor(x * 4 + 0.5): halves go up
  // 0.124 * 4 + 0.5 = 0.996, just under the step, so it falls to 0 where 0.125 gives 1.
  EXPECT_EQ(to_quarter_units(0.124), 0);
  EXPECT_EQ(to_quarter_units(63.75), 255);
  EXPECT_EQ(to_quarter_units(1000.0), 255);
  EXPECT_EQ(to_quarter_units(-3.0), 0);
  EXPECT_EQ(to_quarter_units(std::numeric_limits<double>::quiet_NaN()), 0);
  // Infinity is clamped like a large number, while NaN goes to 0.
  EXPECT_EQ(to_quarter_units(std::numeric_limits<double>::infinity()), 255);
  EXPECT_EQ(from_quarter_units(127), 31.75F);
  // Fixed point with 256 steps to the unit: 1.5 * 256 = 384.
  EXPECT_EQ(tofixed(1.5), 384);
  EXPECT_DOUBLE_EQ(fromfixed(384), 1.5);
  EXPECT_EQ(pack_color(unpack_color(0x123456)), 0x123456U);
  // The highest of the three bytes is the first channel.
  EXPECT_EQ(unpack_color(0xFF8001), (Color{0xFF, 0x80, 0x01}));
}

}  // namespace
}  // namespace tf::protocol
