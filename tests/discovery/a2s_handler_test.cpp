// Server-browser queries answered from a server object: the datagram table,
// the challenge tied to its address, INFO, PLAYER, RULES, the LAN
// description and the split form of long replies.

#include "discovery/a2s_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery_fixture.h"
#include "discovery/discovery_services.h"
#include "player/team.h"

namespace tf {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// The host holds the address bytes in network order as a little-endian machine reads them: 7F 00
// 00 01 becomes 0x0100007F. Both constants use the same port, so only the host tells them apart.
constexpr DatagramAddress FIRST{0x0100007F, 5000};   // 127.0.0.1
constexpr DatagramAddress SECOND{0x0200007F, 5000};  // 127.0.0.2

Bytes8 bytes_of(std::string_view text) {
  return Bytes8(text.begin(), text.end());
}

// Builds the four FF bytes, the header, then the query string and the challenge if asked for. With
// the 20-byte query string an INFO request is 5 + 20 = 25 bytes, or 29 with a challenge.
Bytes8 a2s_request(std::uint8_t header, std::optional<std::int32_t> challenge = std::nullopt, bool query = false) {
  Bytes8 out = {0xFF, 0xFF, 0xFF, 0xFF, header};
  if (query) out.insert(out.end(), a2s::QUERY_STRING.begin(), a2s::QUERY_STRING.end());
  if (challenge) {
    // The lowest byte goes first. The cast to unsigned comes before the shift so that a negative
    // challenge gives its plain bit pattern, four FF bytes for -1.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(*challenge) >> (8 * i)));
  }
  return out;
}

// Reads a reply the way a browser does.
struct ReplyReader {
  // Keeps a reference, so the reply must outlive the reader. Reads go through at(), so a reply
  // that is too short throws instead of yielding stray bytes.
  explicit ReplyReader(const Bytes8& bytes) : data(bytes) {}
  std::uint8_t u8() { return data.at(at++); }
  std::uint16_t u16() {
    // The low byte is read in its own statement because C++ does not fix which operand of | is
    // evaluated first. Two calls in one expression could swap the bytes; u64 does the same with
    // its halves.
    const auto low = u8();
    return static_cast<std::uint16_t>(low | (u8() << 8));
  }
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return value;
  }
  std::uint64_t u64() {
    const std::uint64_t low = u32();
    return low | (static_cast<std::uint64_t>(u32()) << 32);
  }
  float f32() {
    const std::uint32_t bits = u32();
    float value = 0;
    // Copying the bits is the defined way to view an integer as a float; a pointer cast would
    // break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  std::string text() {
    std::string out;
    while (true) {
      const auto c = u8();
      if (c == 0) return out;
      out += static_cast<char>(c);
    }
  }
  const Bytes8& data;
  std::size_t at = 0;
};

struct A2SFixture : test::DiscoveryServer {
  // The base class is built first, so the server exists by the time the handler takes it. The
  // fixed secret makes the challenges repeatable from run to run.
  A2SFixture() : handler(*server, std::array<std::uint8_t, 16>{1, 2, 3}) {}
  std::optional<Bytes8> ask(const Bytes8& datagram, DatagramAddress from = FIRST) {
    return handler.handle_packet(datagram, from);
  }
  A2SHandler handler;
};

TEST(A2SHandler, DatagramTable) {
  A2SFixture f;
  const std::int32_t challenge = f.handler.challenge_for(FIRST.host);
  const Bytes8 challenge_reply = a2s::encode_challenge_reply(challenge);
  ASSERT_EQ(challenge_reply.size(), 9u);
  struct Case {
    const char* label;
    Bytes8 datagram;
    std::optional<Bytes8> reply;  // nullopt: none; empty: the full reply of its kind
  };
  Bytes8 wrong_query = a2s_request(0x54, std::nullopt, true);
  // Copied before a bit of the query string is flipped, so this request is refused for its missing
  // last byte alone. The other keeps its 25 bytes and is refused for its content alone.
  const Bytes8 short_info(wrong_query.begin(), wrong_query.begin() + 24);
  wrong_query[10] ^= 1;
  // A malformed request gets no answer, while a well-formed one with a missing or wrong challenge
  // gets the 9-byte challenge reply. A challenge of -1 counts as asking for one. Header 0x58 stays
  // unanswered even with the right challenge.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"HELLO", bytes_of("HELLO"), bytes_of("HI")},
      {"HELLO newline", bytes_of("HELLO\n"), std::nullopt},
      {"HELLOLAN blank", bytes_of("HELLOLAN "), std::nullopt},
      {"prefix only", {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {"get challenge", a2s_request(0x57), challenge_reply},
      {"24-byte INFO", short_info, std::nullopt},
      {"6-byte INFO", {0xFF, 0xFF, 0xFF, 0xFF, 0x54, 0x00}, std::nullopt},
      {"INFO with a wrong query string", wrong_query, std::nullopt},
      {"25-byte INFO", a2s_request(0x54, std::nullopt, true), challenge_reply},
      {"INFO with -1", a2s_request(0x54, -1, true), challenge_reply},
      {"INFO with a wrong challenge", a2s_request(0x54, challenge + 1, true), challenge_reply},
      {"PLAYER without challenge", a2s_request(0x55), challenge_reply},
      {"PLAYER with FF FF FF FF", a2s_request(0x55, -1), challenge_reply},
      {"RULES with a wrong challenge", a2s_request(0x56, challenge ^ 7), challenge_reply},
      {"header 0x58", a2s_request(0x58, challenge), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.ask(c.datagram), c.reply) << c.label;
  }
  // INFO is answered in full in two forms: the bare 5-byte request, which needs no challenge, and
  // the 29-byte one with the right challenge. The 25-byte form between them earns only a
  // challenge.
  for (const Bytes8& full : {a2s_request(0x54), a2s_request(0x54, challenge, true)}) {
    const auto reply = f.ask(full);
    ASSERT_TRUE(reply) << full.size();
    // Byte 4 is the reply's header, right after the four FF bytes.
    EXPECT_EQ(reply->at(4), a2s::A2S_INFO_RESPONSE);
  }
  EXPECT_EQ(f.ask(a2s_request(0x55, challenge))->at(4), a2s::A2S_PLAYER_RESPONSE);
  EXPECT_EQ(f.ask(a2s_request(0x56, challenge))->at(4), a2s::A2S_RULES_RESPONSE);
  // Bytes beyond the fields read are ignored.
  Bytes8 longer = a2s_request(0x55, challenge);
  // The 9-byte request grows to 40 bytes, and its challenge stays in bytes 5 to 8 where the
  // handler reads it.
  longer.resize(40, 0xAB);
  EXPECT_EQ(f.ask(longer)->at(4), a2s::A2S_PLAYER_RESPONSE);
}

TEST(A2SHandler, ChallengeIsTiedToTheAddressAndRenewed) {
  A2SFixture f;
  const std::int32_t first = f.handler.challenge_for(FIRST.host);
  const std::int32_t second = f.handler.challenge_for(SECOND.host);
  EXPECT_NE(first, second);
  EXPECT_EQ(f.ask(a2s_request(0x57), SECOND), a2s::encode_challenge_reply(second));
  // The first address's challenge, replayed from the second: only a challenge reply.
  EXPECT_EQ(f.ask(a2s_request(0x55, first), SECOND), a2s::encode_challenge_reply(second));
  // Another server's secret gives other challenges.
  A2SHandler other(*f.server, std::array<std::uint8_t, 16>{9});
  // The server and the address are the same as before, so only the secret can make the difference.
  EXPECT_NE(other.challenge_for(FIRST.host), first);

  // One update short of the renewal the challenge must still hold; the next update changes it.
  // This pins the exact count, not just that renewal happens at some point.
  for (int i = 0; i < A2SHandler::CHALLENGE_RENEWAL_UPDATES - 1; ++i) f.handler.update();
  EXPECT_EQ(f.handler.challenge_for(FIRST.host), first);
  f.handler.update();
  const std::int32_t renewed = f.handler.challenge_for(FIRST.host);
  EXPECT_NE(renewed, first);
  // The old challenge gets no grace period. Its sender receives the new one and can ask again at
  // once.
  EXPECT_EQ(f.ask(a2s_request(0x55, first)), a2s::encode_challenge_reply(renewed));
  EXPECT_EQ(f.ask(a2s_request(0x55, renewed))->at(4), a2s::A2S_PLAYER_RESPONSE);
}

TEST(A2SHandler, InfoReplyFields) {
  ServerConfig config;
  config.name = "Discovery Test Server";
  config.port = 27015;
  config.max_players = 12;
  config.default_map = "hills";
  config.join_password = "secret";
  test::DiscoveryServer fixture(config);
  // Ten humans and six bots make 16 players for 12 places. The reply caps the total at 12 and
  // takes the excess from the bots, so it reports 12 - 10 = 2 of them.
  for (int id = 0; id < 10; ++id) fixture.add_player(id, "human");
  for (int id = 10; id < 16; ++id) fixture.add_player(id, "bot", true);
  A2SHandler handler(*fixture.server, {});
  const auto reply = handler.handle_packet(a2s_request(0x54), FIRST);
  ASSERT_TRUE(reply);
  ReplyReader r(*reply);
  EXPECT_EQ(r.u32(), 0xFFFFFFFFU);
  EXPECT_EQ(r.u8(), 0x49);
  EXPECT_EQ(r.u8(), 168);
  EXPECT_EQ(r.text(), "Discovery Test Server");
  EXPECT_EQ(r.text(), "hills");
  EXPECT_EQ(r.text(), "jackofpicks");
  EXPECT_EQ(r.text(), "Jack of Picks");
  EXPECT_EQ(r.u16(), 21243);
  EXPECT_EQ(r.u8(), 12);  // players, bots cut
  EXPECT_EQ(r.u8(), 12);
  EXPECT_EQ(r.u8(), 2);
  EXPECT_EQ(r.u8(), 'd');
  EXPECT_EQ(r.u8(), 'l');
  EXPECT_EQ(r.u8(), 1);  // password
  EXPECT_EQ(r.u8(), 0);  // VAC: no Steam logon
  EXPECT_EQ(r.text(), "1.0.0.0");
  // Four bits are set in 0xB1 (0x80, 0x20, 0x10 and 0x01), one for each of the four optional
  // fields that follow. Dropping a field without clearing its bit would make a browser misread the
  // rest.
  EXPECT_EQ(r.u8(), 0xB1);
  EXPECT_EQ(r.u16(), 27015);
  EXPECT_EQ(r.u64(), 90087911866072064ULL);
  EXPECT_EQ(r.text(), "v168;playlist=8;mode=0001;gamemode=tdm");
  EXPECT_EQ(r.u64(), 873211U);
  // Nothing may follow the last field, so an extra one is noticed even when all the values before
  // it match.
  EXPECT_EQ(r.at, reply->size());

  // Tags that reach the legacy limit: no INFO reply, the rest still answer.
  fixture.server->config.steam.region = std::string(120, 'r');
  // The region was changed after the handler was built, so the tags are put together from the live
  // config for each query. Oversized tags silence INFO alone.
  EXPECT_FALSE(handler.handle_packet(a2s_request(0x54), FIRST));
  EXPECT_TRUE(handler.handle_packet(a2s_request(0x57), FIRST));
  EXPECT_TRUE(handler.handle_packet(bytes_of("HELLOLAN"), FIRST));
}

TEST(A2SHandler, KeywordsDropTheModeWhenTheyWouldReachTheLimit) {
  ServerConfig config;
  // The 121 bytes are 23 up to and including "region=", 88 for the region and 10 for ";mode=0001".
  // Another 13 for ";gamemode=tdm" would make 134, so that part is left out and the reply still
  // goes out.
  config.steam.region = std::string(88, 'r');  // tags of 121 bytes: ";gamemode=tdm" would pass 127
  test::DiscoveryServer fixture(config);
  A2SHandler handler(*fixture.server, {});
  const auto reply = handler.handle_packet(a2s_request(0x54), FIRST);
  ASSERT_TRUE(reply);
  // Built from iterators, so the zero bytes between the fields do not end the string and the
  // search covers the whole reply.
  const std::string text(reply->begin(), reply->end());
  EXPECT_NE(text.find("region=" + std::string(88, 'r') + ";mode=0001"), std::string::npos);
  EXPECT_EQ(text.find("gamemode="), std::string::npos);
}

std::vector<std::pair<std::string, std::string>> read_rules(const Bytes8& reply) {
  ReplyReader r(reply);
  r.u32();
  EXPECT_EQ(r.u8(), 0x45);
  const int count = r.u16();
  std::vector<std::pair<std::string, std::string>> rules;
  for (int i = 0; i < count; ++i) {
    // The key is read in its own statement because the order in which function arguments are
    // evaluated is not fixed. With both reads inside the call, key and value could change places.
    std::string key = r.text();
    rules.emplace_back(key, r.text());
  }
  EXPECT_EQ(r.at, reply.size());
  return rules;
}

TEST(A2SHandler, RulesListTeamScoresOnlyForTeamsThatExist) {
  ServerConfig config;
  // The fraction is cut, not rounded: 7.9 is reported as "7".
  config.respawn_time = 7.9;
  config.friendly_fire = true;
  config.team1_name = "Blue";
  config.team2_name = "Green";
  test::DiscoveryServer fixture(config);
  A2SHandler handler(*fixture.server, {});
  fixture.server->teams.begin()->second->score = 4;
  // RULES needs a valid challenge. Without it the answer would be a challenge reply, and
  // read_rules would fail on its header.
  const auto with_teams = read_rules(*handler.handle_packet(a2s_request(0x56, handler.challenge_for(FIRST.host)), FIRST));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"mode", "tdm"},     {"map", "hills"},       {"friendly_fire", "1"}, {"fall_damage", "1"},
      {"respawn_time", "7"}, {"score_limit", "10"}, {"team1", "Blue"},      {"team2", "Green"},
      {"team1_score", "4"}, {"team2_score", "0"}};
  EXPECT_EQ(with_teams, expected);
  fixture.server->teams.clear();
  const auto without = read_rules(*handler.handle_packet(a2s_request(0x56, handler.challenge_for(FIRST.host)), FIRST));
  // Ten rules less the two team scores leave eight. The team names stay, since they do not depend
  // on the team objects.
  EXPECT_EQ(without.size(), 8u);
}

TEST(A2SHandler, PlayerReplyListsTheLowestIdsWithClampedScoresAndDurations) {
  ServerConfig config;
  config.max_players = 255;
  test::DiscoveryServer fixture(config);
  // Ids are added from 299 down, so the order of insertion cannot pass for the ascending order
  // expected below. The count is a single byte, so 255 of the 300 fit and ids 255 to 299 are left
  // out.
  for (int id = 299; id >= 0; --id) fixture.add_player(id, id == 3 ? "" : "p" + std::to_string(id), id % 2 == 0);
  fixture.server->players.at(1)->score = -12;
  A2SHandler handler(*fixture.server, {});
  const std::int32_t challenge = handler.challenge_for(FIRST.host);
  // Durations run from the first PLAYER query that sees a player, not from when the player was
  // added. Without this call the 2.5 seconds below would read as 0.
  handler.handle_packet(a2s_request(0x55, challenge), FIRST);  // first seen now
  fixture.clock.advance(2.5);
  const auto reply = handler.handle_packet(a2s_request(0x55, challenge), FIRST);
  ASSERT_TRUE(reply);
  ReplyReader r(*reply);
  r.u32();
  EXPECT_EQ(r.u8(), 0x44);
  ASSERT_EQ(r.u8(), 255);
  for (int index = 0; index < 255; ++index) {
    EXPECT_EQ(r.u8(), index);
    EXPECT_EQ(r.text(), index == 3 ? "Player3" : "p" + std::to_string(index));
    EXPECT_EQ(static_cast<std::int32_t>(r.u32()), index == 1 ? -12 : 0);
    EXPECT_FLOAT_EQ(r.f32(), 2.5F);
  }
  EXPECT_EQ(r.at, reply->size());

  // A player who leaves and comes back is a new object and starts again.
  fixture.server->players.erase(0);
  fixture.add_player(0, "p0");
  const auto again = handler.handle_packet(a2s_request(0x55, challenge), FIRST);
  ReplyReader second(*again);
  for (int i = 0; i < 6; ++i) second.u8();
  second.text();
  second.u32();
  EXPECT_FLOAT_EQ(second.f32(), 0.0F);
}

TEST(A2SHandler, PlayerScoresAreClampedToTheWire) {
  // Three thousand million is beyond a signed 32-bit score in either direction. Plain truncation
  // would flip the sign, so the encoder has to stop at the limits.
  const std::vector<a2s::PlayerEntry> entries = {{"big", 3'000'000'000LL, 1.0F}, {"small", -3'000'000'000LL, 0.0F}};
  const Bytes8 reply = a2s::encode_player_reply(entries);
  ReplyReader r(reply);
  r.u32();
  r.u8();
  EXPECT_EQ(r.u8(), 2);
  r.u8();
  EXPECT_EQ(r.text(), "big");
  EXPECT_EQ(static_cast<std::int32_t>(r.u32()), 2147483647);
  r.f32();
  r.u8();
  r.text();
  // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot be
  // written as one negated int literal.
  EXPECT_EQ(static_cast<std::int32_t>(r.u32()), -2147483647 - 1);
}

TEST(A2SHandler, LanDescription) {
  ServerConfig config;
  config.name = "Caf\xc3\xa9 \"LAN\"";
  config.max_players = 12;
  test::DiscoveryServer fixture(config);
  fixture.add_player(0, "a");
  fixture.add_player(1, "b", true);
  A2SHandler handler(*fixture.server, {});
  const auto reply = handler.handle_packet(bytes_of("HELLOLAN"), FIRST);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()),
            "{\"name\":\"Caf\\u00e9 \\\"LAN\\\"\",\"players_current\":2,\"players_max\":12,\"map\":\"hills\","
            "\"game_mode\":\"tdm\",\"game_version\":\"1.0a1\"}");
}

TEST(A2SHandler, LongRepliesGoOutSplitAndReassemble) {
  ServerConfig config;
  config.max_players = 255;
  test::DiscoveryServer fixture(config);
  // Each entry takes 1 + 16 + 4 + 4 = 25 bytes with its 15-letter name, so 255 entries and the 6
  // bytes before them make 6381.
  for (int id = 0; id < 255; ++id) fixture.add_player(id, std::string(15, static_cast<char>('a' + id % 26)));
  A2SHandler handler(*fixture.server, {});
  std::vector<Bytes8> sent;
  handler.set_sender([&](const DatagramAddress&, std::span<const std::uint8_t> bytes) {
    // The span is copied at once, since its bytes need not outlive the call.
    sent.emplace_back(bytes.begin(), bytes.end());
    return true;
  });
  const Bytes8 request = a2s_request(0x55, handler.challenge_for(FIRST.host));
  // handle_packet returns the reply in one piece; splitting happens in intercept. The clock does
  // not move between the two calls, so the durations match and the bytes can be compared.
  const Bytes8 whole = *handler.handle_packet(request, FIRST);
  ASSERT_GT(whole.size(), a2s::SINGLE_REPLY_LIMIT);
  EXPECT_TRUE(handler.intercept(FIRST, request));
  ASSERT_GT(sent.size(), 1u);
  Bytes8 reassembled;
  for (std::size_t number = 0; number < sent.size(); ++number) {
    const Bytes8& datagram = sent[number];
    ASSERT_LE(datagram.size(), a2s::SINGLE_REPLY_LIMIT);
    ReplyReader r(datagram);
    EXPECT_EQ(r.u32(), 0xFFFFFFFEU);
    const std::uint32_t id = r.u32();
    // In the split format the top bit of the id marks a compressed reply, so it must stay clear
    // for plain bytes.
    EXPECT_EQ(id & 0x80000000U, 0U);
    EXPECT_EQ(r.u8(), sent.size());
    EXPECT_EQ(r.u8(), number);
    // This field gives the chunk size used for the split, so even a shorter last datagram carries
    // the same value.
    EXPECT_EQ(r.u16(), a2s::SPLIT_CHUNK_BYTES);
    // The split header is 4 + 4 + 1 + 1 + 2 = 12 bytes. What follows is a slice of the original
    // reply, including that reply's own FF prefix in the first datagram.
    reassembled.insert(reassembled.end(), datagram.begin() + 12, datagram.end());
  }
  EXPECT_EQ(reassembled, whole);

  // A short reply is one datagram as it is.
  sent.clear();
  EXPECT_TRUE(handler.intercept(FIRST, bytes_of("HELLO")));
  EXPECT_EQ(sent, std::vector<Bytes8>{bytes_of("HI")});
  // Nothing to answer: nothing sent.
  EXPECT_FALSE(handler.intercept(FIRST, bytes_of("HELLO!")));
  // The one entry is still the "HI" from before, so the false result really means that nothing
  // went out.
  EXPECT_EQ(sent.size(), 1u);
}

}  // namespace
}  // namespace tf
