/*
 * Runs the full set of registered commands against a test server with several fake clients and
 * checks replies, overlays, disconnects, bans and player state. Each client has its own peer and
 * recorded link state, so a test can tell what each player was sent. Lines go through the
 * dispatcher to the handler, and the results are decoded from the recorded sends or read from the
 * server's ban list, teams and players. Recorded sends pile up during a test, which is why many
 * checks look at the last reply or at a fixed index. The closing tests call the review line
 * formatters directly, with no server.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "../session/session_fixture.h"
#include "admin/ban_list.h"
#include "admin/command_families.h"
#include "admin/commands.h"
#include "combat/anticheat.h"
#include "core/broadcasts.h"
#include "combat/anticheat_report.h"
#include "gamedata/enums.h"
#include "player/team.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "runtime/config.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* ADMIN_PASSWORD = "correct-horse-19chr";  // 19 characters

struct ChatLine {
  int sender = 0;
  int type = 0;
  std::string text;
};

// Decodes the chat packets among the recorded sends, in sending order. Other packets and empty
// bodies are skipped. Sender and type are kept, so callers can separate replies, overlays and
// player chat.
std::vector<ChatLine> chat_lines(const FakePeerState& state) {
  std::vector<ChatLine> out;
  for (const FakeSend& send : state.sent) {
    const Bytes body = protocol::lzf_decompress(std::span<const std::uint8_t>(send.framed).subspan(1));
    if (body.empty() || body[0] != protocol::ChatMessage::ID) continue;
    const auto chat = protocol::ChatMessage::from_body(std::span<const std::uint8_t>(body).subspan(1));
    out.push_back({chat.player_id, chat.chat_type, chat.value});
  }
  return out;
}

// System lines only: the replies of commands.
std::vector<std::string> system_lines(const FakePeerState& state) {
  std::vector<std::string> out;
  for (const ChatLine& line : chat_lines(state))
    if (line.sender == 255 && line.type == CHAT_SYSTEM) out.push_back(line.text);
  return out;
}

class CommandFamiliesTest : public SessionTest {
 protected:
  // One simulated connection. The address of peer is the key for looking up the connection, and
  // state collects what the link sends and how it is closed. Connection and player are borrowed
  // pointers: the server holds the objects, and remove_client clears player when its object goes.
  struct Client {
    ENetPeer peer{};
    FakePeerState state;
    Connection* connection = nullptr;
    Player* player = nullptr;
  };

  void configure(ServerConfig& config) override { config.admin_password = ADMIN_PASSWORD; }

  void SetUp() override {
    SessionTest::SetUp();
    register_all_commands(registry);
  }

  void TearDown() override {
    // The links write into these states, so this runs while the clients still exist and before the
    // base class tears down.
    for (Client& client : clients) client.state.release_all();
    SessionTest::TearDown();
  }

  // Builds an in-game player without the join exchange: connect the peer, swap in a fake link,
  // then create the player and tie it to connection, player table and team. The caller picks the
  // id, which must not be in use yet. A host with a stored ban is refused at the connect step, so
  // no connection would be found.
  Client& add_client(int id, const std::string& name, const char* host, int team = TEAM1) {
    Client& client = clients.emplace_back();
    // Set before connecting, because the server judges the address at that moment.
    client.peer.address.host = inet_addr(host);
    client.state.host = inet_addr(host);
    server->_on_connect_sync(&client.peer, 168);
    client.connection = server->get_connection(&client.peer);
    EXPECT_NE(client.connection, nullptr);
    // Replaces the link made at connect, so that later sends land in this client's state.
    client.connection->use_link(std::make_unique<FakeLink>(client.state));
    client.connection->in_game = true;
    auto player = std::make_shared<Player>(id, name, team, client.connection);
    server->players.insert({id, player});
    // A raw pointer: the shared_ptr in server->players keeps the player alive.
    client.connection->player = player.get();
    client.player = player.get();
    if (auto found = server->teams.find(team); found != server->teams.end())
      found->second->add_player(*player);
    return client;
  }

  // Undoes the player part of add_client. Team and connection let go of the player before the
  // table entry is erased, since erasing may destroy it. The Client itself stays in the deque,
  // with its recorded sends.
  void remove_client(Client& client) {
    if (auto found = server->teams.find(client.player->team); found != server->teams.end())
      found->second->remove_player(*client.player);
    client.connection->player = nullptr;
    server->players.erase(client.player->id);
    client.player = nullptr;
  }

  void run(Client& client, const std::string& line) {
    handle_command(*server, *client.player, line, registry);
  }
  std::vector<std::string> replies(const Client& client) const { return system_lines(client.state); }
  // The large on-screen announcements. They are left out of replies(), which takes CHAT_SYSTEM
  // lines only.
  std::vector<ChatLine> overlays(const Client& client) const {
    std::vector<ChatLine> out;
    for (const ChatLine& line : chat_lines(client.state))
      if (line.type == CHAT_BIG) out.push_back(line);
    return out;
  }

  CommandRegistry registry;
  // A deque, because emplace_back leaves references to existing elements valid. The server knows
  // each client by the address of its peer, the links refer to state, and tests keep Client
  // references while adding more; a growing vector would break all three.
  std::deque<Client> clients;
};

// ------------------------------------------------------------------ credentials

TEST_F(CommandFamiliesTest, ThreeWrongPasswordsKickAndBanARemoteAddress) {
  Client& eve = add_client(4, "Eve", "10.0.0.5");
  run(eve, "admin wrong-password-one");
  // The alias feeds the same count as the full name; otherwise the third attempt below would not
  // kick.
  run(eve, "login wrong-password-two");
  EXPECT_THAT(replies(eve), ElementsAre("Invalid password.", "Invalid password."));
  EXPECT_THAT(eve.state.disconnects, IsEmpty());

  run(eve, "admin wrong-password-three");
  EXPECT_THAT(eve.state.disconnects, ElementsAre(ERROR_KICKED));
  EXPECT_EQ(replies(eve).size(), 2U);  // no rejection line on the last attempt
  const std::optional<BanEntry> ban = server->ban_manager->is_banned("10.0.0.5");
  ASSERT_TRUE(ban);
  // The test clock moves only when told to, so the end of the ban can be checked exactly: 600
  // seconds from now.
  EXPECT_DOUBLE_EQ(ban->until, clock.wall() + 600);
  EXPECT_EQ(ban->reason, "Too many failed admin login attempts");
  EXPECT_FALSE(eve.player->admin);
}

TEST_F(CommandFamiliesTest, LoopbackIsKickedButNeverBanned) {
  Client& host = add_client(4, "Host", "127.0.0.1");
  for (int i = 0; i < 3; ++i) run(host, "admin nope-nope-nope");
  // The third failure still disconnects; only the ban is left out.
  EXPECT_THAT(host.state.disconnects, ElementsAre(ERROR_KICKED));
  EXPECT_TRUE(server->ban_manager->bans().empty());
}

TEST_F(CommandFamiliesTest, TheCountRestartsAfterAQuietWindowAndARightPasswordClearsIt) {
  Client& eve = add_client(4, "Eve", "10.0.0.5");
  run(eve, "admin wrong-one-xxxxxxxx");
  run(eve, "admin wrong-two-xxxxxxxx");
  // One second past 600, so the two earlier failures have lapsed and the next one counts as 1
  // instead of 3.
  clock.advance(601);
  run(eve, "admin wrong-three-xxxxxx");
  EXPECT_THAT(eve.state.disconnects, IsEmpty());
  EXPECT_EQ(server->admin_login_failures.at("ip:10.0.0.5").first, 1);

  // Blanks around the password are not part of it. The dispatcher leaves trailing ones in
  // raw_args, so the login must cope with them itself.
  run(eve, std::string("admin   ") + ADMIN_PASSWORD + "  ");
  EXPECT_TRUE(eve.player->admin);
  EXPECT_FALSE(server->admin_login_failures.contains("ip:10.0.0.5"));
  EXPECT_EQ(replies(eve).back(), "You are now an admin.");
  // An admin gets this answer whatever the argument is; it is not treated as a wrong password.
  run(eve, "admin anything");
  EXPECT_EQ(replies(eve).back(), "You are already an admin.");
}

TEST_F(CommandFamiliesTest, AWeakPasswordDisablesLoginAndCountsNothing) {
  for (const std::string& weak :
       {std::string(""), std::string("elevenchars"), std::string(ServerConfig::DEFAULT_ADMIN_PASSWORD)}) {
    SCOPED_TRACE(weak);
    server->config.admin_password = weak;
    // Earlier clients stay in the deque, so its size gives each round a new id: 10, 11, 12.
    Client& eve = add_client(static_cast<int>(10 + clients.size()), "Eve", "10.0.0.5");
    // Four attempts, one more than the three that kick when login is enabled, show that nothing is
    // counted here.
    for (int i = 0; i < 4; ++i) run(eve, "admin " + weak + "x");
    EXPECT_EQ(replies(eve).front(),
              "Admin login is disabled on this server: the operator has not set a secure admin password.");
    EXPECT_THAT(eve.state.disconnects, IsEmpty());
    EXPECT_TRUE(server->admin_login_failures.empty());
  }
}

TEST_F(CommandFamiliesTest, ARoomHostClaimWorksOnceAndAReplayCountsAsAFailure) {
  // Setting a creator token is what makes this server a player-hosted room, for the claim as well
  // as for showing the password.
  server->config.admin_creator_token = "abcdefghijklmnopqrstuvwx";
  Client& creator = add_client(4, "Creator", "10.0.0.7");
  Client& other = add_client(5, "Other", "10.0.0.8");
  run(creator, "claimhost abcdefghijklmnopqrstuvwx");
  EXPECT_TRUE(creator.player->admin);
  EXPECT_THAT(replies(creator), ElementsAre("You created this room, so you are its admin."));

  // The claim is already taken, yet a wrong token is answered as invalid: the token is compared
  // first, and only the right one learns that the room was claimed. Each of the two lines adds one
  // failure.
  run(other, "claimhost wrong-token");
  run(other, "claimhost abcdefghijklmnopqrstuvwx");
  EXPECT_THAT(replies(other), ElementsAre("Invalid host token.", "The room host was already claimed."));
  EXPECT_FALSE(other.player->admin);
  // Wrong tokens and wrong passwords share one count: the third failure kicks.
  run(other, "admin wrong-password-x");
  EXPECT_THAT(other.state.disconnects, ElementsAre(ERROR_KICKED));

  run(creator, "roompassword");
  EXPECT_EQ(replies(creator).back(), std::string("Room admin password: ") + ADMIN_PASSWORD +
                                         " (share it only with people who should get admin: they type /admin "
                                         "<password>).");
}

TEST_F(CommandFamiliesTest, ADedicatedServerHasNoRoomHost) {
  Client& eve = add_client(4, "Eve", "10.0.0.5");
  run(eve, "claimhost abcdefghijklmnopqrstuvwx");
  // Granted directly, so the refusal below comes from the missing room host and not from missing
  // rights.
  eve.player->admin = true;
  run(eve, "roompass");
  EXPECT_THAT(replies(eve), ElementsAre("This server has no room host to claim.",
                                        "Only player-hosted rooms show their admin password in game."));
  EXPECT_TRUE(server->admin_login_failures.empty());
}

TEST_F(CommandFamiliesTest, AutoAdminMatchesConfiguredIdentities) {
  Client& eve = add_client(4, "Eve", "10.0.0.5");
  // Without an identity there is nothing to match, so no right is given.
  EXPECT_FALSE(grant_auto_admin(*server, *eve.player));
  server->config.admin_auto_ids = {"steam:76561197960287930", "jopplay:abc-1"};
  // The configured entry is "jopplay:abc-1", so this match ignores case. The log line shows the
  // configured spelling.
  const AdminJoinIdentity identity{"ABC-1", "", ""};
  LogCapture capture;
  EXPECT_TRUE(grant_auto_admin(*server, *eve.player, &identity));
  EXPECT_TRUE(eve.player->admin);
  EXPECT_TRUE(capture.contains("Auto-admin: Eve (jopplay:abc-1) from [admin] auto_admin"));

  Client& sam = add_client(5, "Sam", "10.0.0.6");
  // Leading zeros do not matter: 0076561197960287930 matches the entry without them.
  const AdminJoinIdentity steam{"", "", "0076561197960287930"};
  EXPECT_TRUE(grant_auto_admin(*server, *sam.player, &steam));
  // A player name spelled like a configured id must gain nothing, since names can be chosen
  // freely.
  Client& guest = add_client(6, "steam:76561197960287930", "10.0.0.9");
  EXPECT_FALSE(grant_auto_admin(*server, *guest.player));
}

// ------------------------------------------------------------------ moderation

TEST_F(CommandFamiliesTest, BanAnnouncesDisconnectsAndRefusesTheReconnect) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& bob = add_client(5, "bob", "10.0.0.2");
  // 2h is 2 * 3600 = 7200 seconds, the length checked below.
  run(admin, "ban bob 2h griefing");
  ASSERT_FALSE(overlays(admin).empty());
  EXPECT_EQ(overlays(admin).back().text, "bob was banned for 2h: griefing");
  EXPECT_THAT(bob.state.disconnects, ElementsAre(ERROR_TEMP_BANNED));
  const std::optional<BanEntry> ban = server->ban_manager->is_banned("10.0.0.2");
  ASSERT_TRUE(ban);
  EXPECT_DOUBLE_EQ(ban->until, clock.wall() + 7200);

  // A new peer with the same host and a set port: the ban goes by address, so this one is turned
  // away and gets no connection.
  ENetPeer again{};
  again.address.host = inet_addr("10.0.0.2");
  again.address.port = 40000;
  LogCapture capture;
  server->_on_connect_sync(&again, 168);
  EXPECT_EQ(server->get_connection(&again), nullptr);
  EXPECT_TRUE(capture.contains("Rejected banned client"));
}

TEST_F(CommandFamiliesTest, BanLengthsAndReasons) {
  // The reason is the expected disconnect code. A length of 0 stands for a permanent ban, which
  // the list stores with until = 0.
  struct Case {
    const char* line;
    const char* announcement;
    int reason;
    double length;
  };
  // The word after the name is a length only if it reads as one. "being" does not, so it opens the
  // reason and the ban is permanent, as it is with no length, "perma" or "0m". Units ignore case,
  // but the announcement repeats the word as typed: "30M" means 30 * 60 = 1800 seconds.
  const Case cases[] = {
      {"ban bob", "bob was banned permanently: Banned by admin", ERROR_BANNED, 0},
      {"ban bob perma", "bob was banned permanently: Banned by admin", ERROR_BANNED, 0},
      {"b bob 0m cheating", "bob was banned permanently: cheating", ERROR_BANNED, 0},
      {"ban bob being rude", "bob was banned permanently: being rude", ERROR_BANNED, 0},
      {"ban bob 30M", "bob was banned for 30M: Banned by admin", ERROR_TEMP_BANNED, 1800},
      // A duration longer than the file holds is the longest temporary ban, not a permanent one.
      {"ban bob 99999999999999w cheating", "bob was banned for 99999999999999w: cheating", ERROR_TEMP_BANNED,
       static_cast<double>(MAX_BAN_DURATION_SECONDS)},
  };
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The same name and address in every round, under a new id.
    Client& bob = add_client(id++, "bob", "10.0.0.2");
    run(admin, c.line);
    EXPECT_EQ(overlays(admin).back().text, c.announcement);
    EXPECT_THAT(bob.state.disconnects, ElementsAre(c.reason));
    const std::optional<BanEntry> ban = server->ban_manager->is_banned("10.0.0.2");
    ASSERT_TRUE(ban);
    EXPECT_DOUBLE_EQ(ban->until, c.length == 0 ? 0.0 : clock.wall() + c.length);
    remove_client(bob);
    // Without this the next bob, from the same address, would be refused on connecting. Removing
    // the player also keeps the name "bob" from matching an earlier round.
    server->ban_manager->remove("10.0.0.2");
  }
}

TEST_F(CommandFamiliesTest, AnOverlongAnnouncementIsShortenedAndTheTargetStillLeaves) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& bob = add_client(5, "bob", "10.0.0.2");
  Client& amy = add_client(6, "amy", "10.0.0.3");
  const std::string reason(300, 'x');
  run(admin, "ban bob 1h " + reason);
  EXPECT_THAT(bob.state.disconnects, ElementsAre(ERROR_TEMP_BANNED));
  EXPECT_EQ(overlays(admin).back().text.size(), MAX_ANNOUNCEMENT_LENGTH);
  // Only the announcement is cut; the ban list keeps all 300 characters of the reason.
  EXPECT_EQ(server->ban_manager->is_banned("10.0.0.2")->reason, reason);

  run(admin, "kick amy " + reason);
  EXPECT_THAT(amy.state.disconnects, ElementsAre(ERROR_KICKED));
  EXPECT_TRUE(overlays(admin).back().text.starts_with("amy was kicked: xxx"));
}

TEST_F(CommandFamiliesTest, ALoopbackPlayerIsDisconnectedWithoutABan) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& local = add_client(5, "local", "127.0.0.1");
  run(admin, "ban local 1h");
  // The disconnect code is still that of a temporary ban, although the list stays empty.
  EXPECT_THAT(local.state.disconnects, ElementsAre(ERROR_TEMP_BANNED));
  EXPECT_TRUE(server->ban_manager->bans().empty());
  EXPECT_EQ(replies(admin).front(),
            "local connects from a loopback address; no ban was stored, only a disconnect.");
}

TEST_F(CommandFamiliesTest, ABanTheListCannotHoldIsRefusedWithAReply) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& bob = add_client(5, "bob", "10.0.0.2");
  // Fills the list with distinct addresses by splitting i into two octets: i = 9999 gives 9999 /
  // 256 = 39 and 9999 % 256 = 15, so 10.1.39.15. None of them is bob's address.
  for (int i = 0; i < static_cast<int>(MAX_BAN_ENTRIES); ++i)
    ASSERT_TRUE(server->ban_manager->add("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                         "x", "y"));
  LogCapture capture;
  run(admin, "ban bob 1h");
  // A full list does not protect the target: he is disconnected with the same code as after a
  // stored ban.
  EXPECT_THAT(bob.state.disconnects, ElementsAre(ERROR_TEMP_BANNED));
  EXPECT_FALSE(server->ban_manager->is_banned("10.0.0.2"));
  EXPECT_EQ(replies(admin).front(),
            "No ban was stored for bob: the ban list holds its limit of 10000 bans. Only a disconnect.");
  EXPECT_TRUE(capture.contains("Not banning 10.0.0.2: the ban list holds its limit of 10000 bans"));
}

TEST_F(CommandFamiliesTest, KickMuteGodAndMissingPlayers) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& bob = add_client(5, "Bobby", "10.0.0.2");
  run(admin, "kick");
  run(admin, "kick nobody");
  // Names match without regard to case and on a part of the name, so "bob" and the later "bo" both
  // find Bobby.
  run(admin, "mute bob");
  run(admin, "unmute");
  // With no name, god applies to the caller, who gets one reply. With a name, the target is told
  // as well, which is why Bobby has two lines below.
  run(admin, "god");
  run(admin, "god bo");
  EXPECT_THAT(replies(admin),
              ElementsAre("Usage: /kick <player> [reason]", "Player not found: nobody", "Muted Bobby",
                          "Usage: /unmute <player>", "God mode ON for Admin", "God mode ON for Bobby"));
  EXPECT_TRUE(bob.player->muted);
  EXPECT_TRUE(admin.player->god_mode && bob.player->god_mode);
  EXPECT_THAT(replies(bob),
              ElementsAre("You have been muted by an admin.", "An admin set your god mode ON."));

  run(admin, "k BOB");
  // The target is sent the announcement too, so it has to go out before the disconnect.
  EXPECT_EQ(overlays(bob).back().text, "Bobby was kicked: Kicked by admin");
  EXPECT_THAT(bob.state.disconnects, ElementsAre(ERROR_KICKED));
}

TEST_F(CommandFamiliesTest, TeleportByCoordinatesAndByPlayer) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  Client& bob = add_client(5, "bob", "10.0.0.2");
  // A name that starts with a digit, so that a bare number can also name a player.
  Client& one = add_client(6, "1st", "10.0.0.3");
  bob.player->set_position(100, 200, 30);
  run(admin, "tp 600 1 1");
  // "nan" does parse as a number, so it is refused by the coordinate check and not looked up as a
  // player.
  run(admin, "tp nan 1 1");
  run(admin, "tp 10 1 1");
  EXPECT_DOUBLE_EQ(admin.player->x, 10.0);
  // Exponent form is accepted: 1e1 is 10.0. Zero is still inside the map.
  run(admin, "teleport 1e1 2.5 0");
  run(admin, "tp bob");
  // Bob was placed at y = 200, and the jump takes over his position.
  EXPECT_DOUBLE_EQ(admin.player->y, 200.0);
  run(admin, "tp 1 x 1");  // not three numbers: player forms, "1" names 1st
  run(admin, "tp ghost");
  EXPECT_THAT(replies(admin),
              ElementsAre("Coordinates must be finite and inside the map",
                          "Coordinates must be finite and inside the map", "Teleported to (10.0, 1.0, 1.0)",
                          "Teleported to (10.0, 2.5, 0.0)", "Teleported to bob", "Player not found: x",
                          "Player not found: ghost"));
  // With two names the first player moves to the second and the caller stays put.
  run(admin, "tp 1st bob");
  EXPECT_EQ(replies(admin).back(), "Teleported 1st to bob");
  EXPECT_DOUBLE_EQ(one.player->x, bob.player->x);
}

// ------------------------------------------------------------------ player commands

TEST_F(CommandFamiliesTest, TeamWordsAndStats) {
  Client& sam = add_client(4, "Sam", "10.0.0.1", TEAM_SPECTATOR);
  // A bare number here is not the number in the team's name: "1" is refused, while "2" below picks
  // TEAM1, which the reply calls team 1.
  run(sam, "team 1");
  run(sam, "team");
  EXPECT_THAT(replies(sam), ElementsAre("Invalid team. Use: team1, team2, or spectator",
                                        "Usage: /team <team1|team2|spectator>"));
  run(sam, "team 2");
  EXPECT_EQ(sam.player->team, TEAM1);
  EXPECT_EQ(replies(sam).back(), "You joined team 1");

  sam.player->kills = 5;
  // With no deaths the ratio equals the kills, 5.00, so there is no division by zero. Zed's 1 kill
  // and 3 deaths give 0.33.
  sam.player->deaths = 0;
  run(sam, "stats");
  EXPECT_EQ(replies(sam).back(), "Sam - Kills: 5, Deaths: 0, K/D: 5.00");
  add_client(5, "Zed", "10.0.0.2").player->kills = 1;
  clients.back().player->deaths = 3;
  run(sam, "stats z");
  EXPECT_EQ(replies(sam).back(), "Zed - Kills: 1, Deaths: 3, K/D: 0.33");
}

TEST_F(CommandFamiliesTest, HelpListsByRightAndExplainsOneCommand) {
  Client& sam = add_client(4, "Sam", "10.0.0.1");
  run(sam, "help");
  EXPECT_THAT(
      replies(sam),
      ElementsAre("Commands:", "/admin, /help, /kill, /team, /score, /players, /pm, /me, /ping, /stats"));
  // An ordinary player may read the help of an admin command, although the list above leaves it
  // out.
  run(sam, "? kick");
  const std::vector<std::string> lines = replies(sam);
  // Skips the two lines of the first "help". These three then fill indexes 2 to 4, so the
  // claimhost text below is at index 5.
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 2, lines.end()),
      ElementsAre("/kick: Kick a player from the server", "Usage: /kick <player> [reason]", "Aliases: k"));

  // This command is in neither list, for players or admins, but asking for it by name explains it.
  run(sam, "help claimhost");
  run(sam, "help nosuch");
  EXPECT_EQ(replies(sam)[5], "/claimhost: Room creator's one-time admin claim (sent by the client)");
  EXPECT_EQ(replies(sam).back(), "Unknown command: nosuch");
  sam.player->alive = false;
  run(sam, "suicide");
  EXPECT_EQ(replies(sam).back(), "You're already dead!");

  Client& admin = add_client(5, "Admin", "10.0.0.2");
  admin.player->admin = true;
  run(admin, "commands");
  ASSERT_EQ(replies(admin).size(), 4U);
  // An admin gets the same two lines as a player first, then this heading and the admin list.
  EXPECT_EQ(replies(admin)[2], "Admin commands:");
  EXPECT_EQ(replies(admin)[3],
            "/kick, /ban, /mute, /unmute, /tp, /god, /roompassword, /netcode, /map, /mode, /restart, "
            "/endround, /say, /fog, /time, /balance, /bots, /acreport, /acstats, /lockscore, /infiniteblocks");
}

TEST_F(CommandFamiliesTest, PrivateMessagesAndEmotesRespectMutes) {
  Client& sam = add_client(4, "Sam", "10.0.0.1");
  Client& zed = add_client(5, "Zed", "10.0.0.2");
  run(sam, "pm z  hello   there");
  // Runs of blanks in a private message shrink to one, so "hello   there" arrives as "hello
  // there". The emote below keeps its inner blanks and loses only those at the ends.
  EXPECT_THAT(replies(zed), ElementsAre("[PM from Sam]: hello there"));
  EXPECT_THAT(replies(sam), ElementsAre("[PM to Zed]: hello there"));

  run(sam, "me   waves  hello ");
  const ChatLine emote = chat_lines(sam.state).back();
  // An emote is ordinary chat under the player's own id, not a system line, so replies() would not
  // show it.
  EXPECT_EQ(emote.sender, 4);
  EXPECT_EQ(emote.type, CHAT_ALL);
  EXPECT_EQ(emote.text, "* waves  hello");
  run(sam, "me   ");

  // Counted over both clients, so a muted emote must reach nobody and bring no reply to its
  // sender.
  const std::size_t sent_before = sam.state.sent.size() + zed.state.sent.size();
  sam.player->muted = true;
  run(sam, "me waves");
  EXPECT_EQ(sam.state.sent.size() + zed.state.sent.size(), sent_before);
  run(sam, "w Zed hi");
  EXPECT_EQ(replies(sam).back(), "You are muted.");
  // Still muted, but the missing message is noticed first, so the usage line wins over the mute
  // notice.
  run(sam, "pm Zed");
  EXPECT_EQ(replies(sam).back(), "Usage: /pm <player> <message>");
}

TEST_F(CommandFamiliesTest, ScoresPlayersAndPing) {
  Client& sam = add_client(4, "Sam", "10.0.0.1");
  add_client(5, "Zed", "10.0.0.2", TEAM2);
  // Only TEAM1 gets points. The player counts come from add_client, which put one player in each
  // team.
  server->teams.at(TEAM1)->score = 7;
  run(sam, "score");
  run(sam, "players");
  run(sam, "ping");
  EXPECT_THAT(replies(sam),
              ElementsAre("Blue: 7 points (1 players)", "Green: 0 points (1 players)",
                          "Players (2/" + std::to_string(server->config.max_players) + "):", "Blue: Sam",
                          "Green: Zed", "Ping unavailable (no active connection)."));
}

// ------------------------------------------------------------------ team rules and review

TEST_F(CommandFamiliesTest, TeamRulesResolveTeamsAndStates) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  run(admin, "lockscore 3 on");
  run(admin, "lockscore");
  // Without on or off the command reports the state and changes nothing.
  run(admin, "lockscore all");
  // "both" and "yes" are accepted for "all" and "on", and "infblocks" is an alias.
  run(admin, "infblocks both yes");
  run(admin, "infiniteblocks 1 maybe");
  run(admin, "lockscore team2 on");
  // Only Green has changed, so the earlier commands that were answered with an error or usage line
  // locked nothing.
  run(admin, "lockscore all");
  EXPECT_THAT(replies(admin),
              ElementsAre("Unknown team '3'. /lockscore <1|2|all> [on|off]",
                          "Usage: /lockscore <1|2|all> [on|off]", "Score lock - Blue: off, Green: off",
                          "Infinite blocks on for Blue, Green", "Usage: /infiniteblocks <1|2|all> [on|off]",
                          "Score lock on for Green", "Score lock - Blue: off, Green: on"));
  EXPECT_TRUE(server->teams.at(TEAM1)->infinite_blocks && server->teams.at(TEAM2)->infinite_blocks);
  EXPECT_TRUE(server->teams.at(TEAM2)->locked_score);
}

TEST_F(CommandFamiliesTest, ReviewFindsPlayersByIdAndReportsRawCounters) {
  Client& admin = add_client(4, "Admin", "10.0.0.1");
  admin.player->admin = true;
  add_client(7, "Seven", "10.0.0.7");
  // "#7" and, further down, a bare "7" both find the player by id.
  run(admin, "acreport #7");
  run(admin, "acreport nobody");
  run(admin, "acreport");
  run(admin, "acstats");
  EXPECT_THAT(replies(admin),
              ElementsAre("AC Seven (#7) score 0.00 not flagged",
                          "  no check over threshold (or samples too small)", "Player not found: nobody",
                          "AC: no suspicious players (2 humans analysed).", "Usage: /acstats <player>"));
  // Adds one "speed" violation for Seven, the client added last, which the raw counters then list
  // as speed=1.
  anticheat::report(server.get(), clients.back().player, "speed");
  run(admin, "acstats 7");
  const std::vector<std::string> lines = replies(admin);
  // The first four commands left five lines, at indexes 0 to 4: two for the single report and one
  // for each of the others. With no kills yet, the hitscan and headshot figures show as a dash.
  EXPECT_EQ(lines[5], "AC stats Seven (#7)");
  EXPECT_EQ(lines[6], "K/D 0/0 hitscan kills - HS kills -");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "violations: speed=1"), lines.end());
}

TEST(ReviewLines, TheOverviewNamesTheTopSuspects) {
  std::vector<SuspicionReport> reports;
  // Ten reports with score 0. Two are then given a score, so the overview says "top 2 of 10" and
  // leaves out the eight zeros.
  for (int id = 0; id < 10; ++id) reports.push_back({id, "p" + std::to_string(id), 0.0, false, {}});
  // Flagged, which puts "!" in front of its line; an unflagged suspect gets a space there. Only
  // the names of the checks are shown, without their values or details.
  reports[0] = {3, "Ace", 1.06, true, {{"headshot_ratio", 0.8, "19 of 30"}, {"snap", 0.26, "x"}}};
  reports[1] = {8, "Bee", 0.4, false, {{"snap", 0.4, "y"}}};
  EXPECT_THAT(acreport_overview_lines(reports),
              ElementsAre("AC top 2 of 10 humans:", "!#3 Ace score 1.06: headshot_ratio, snap",
                          " #8 Bee score 0.40: snap"));
  reports.resize(2);
  // The first report is still flagged and both keep their checks, so it is the score alone that
  // decides who is listed.
  reports[0].score = reports[1].score = 0;
  EXPECT_THAT(acreport_overview_lines(reports),
              ElementsAre("AC: no suspicious players (2 humans analysed)."));
}

TEST(ReviewLines, WrapAtTheLastSpaceOrHardAt110) {
  // No space to break at, so the cut falls at exactly 110: 110 + 110 + 80 = 300.
  const std::vector<std::string> hard = wrap_review_lines(std::string(300, 'a'));
  ASSERT_EQ(hard.size(), 3U);
  EXPECT_EQ(hard[0].size(), 110U);
  EXPECT_EQ(hard[1].size(), 110U);
  EXPECT_EQ(hard[2].size(), 80U);

  // 125 characters in all. The only space within the first 110 is at index 100, so the line breaks
  // there and that space is dropped. The remaining 24 characters fit, and their inner blanks stay.
  const std::string words = std::string(100, 'a') + " " + std::string(20, 'b') + "   c";
  EXPECT_THAT(wrap_review_lines(words), ElementsAre(std::string(100, 'a'), std::string(20, 'b') + "   c"));
  EXPECT_THAT(wrap_review_lines("short"), ElementsAre("short"));
}

}  // namespace
}  // namespace tf::test
