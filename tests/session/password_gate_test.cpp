/*
 * Drives the join-password challenge through a fake link, with times passed in as plain numbers,
 * so no socket or real timer is needed. Each event builds a fresh challenge from the fixture's
 * shared gate, the peer's own session and the peer's link. Progress that must outlast one event
 * therefore sits in the session (attempts, cleared) or in the gate (lockouts by machine). A test
 * calls continue_join first, then on_answer or timed_out, and reads the outcome from the link's
 * records, the session and the captured log.
 */
#include "session/password_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "support/harness.h"

namespace tf::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The log test searches every captured line for this text, so it must not be something an ordinary
// message could contain.
const std::string SECRET = "tidal-lantern-93";

// A connection as the challenge sees it: records what it was asked to do.
class FakeChallengeLink final : public PasswordChallengeLink {
 public:
  std::string peer_address = "127.0.0.1:50000";
  std::optional<std::string> relay;
  int password_needed_sent = 0;
  // Holds the requested seconds. Nothing here ever fires; a test plays the timer by calling
  // timed_out() itself.
  std::vector<double> timers_started;
  int timers_cancelled = 0;
  // Reasons in order of arrival. Comparing with a one-element vector checks both the reason and
  // that there has been just one disconnect so far.
  std::vector<int> disconnects;
  int loader_runs = 0;

  std::string address() const override { return peer_address; }
  std::optional<std::string> relay_identity() const override { return relay; }
  void send_password_needed() override { ++password_needed_sent; }
  void start_timer(double seconds) override { timers_started.push_back(seconds); }
  void cancel_timer() override { ++timers_cancelled; }
  void disconnect(int reason) override { disconnects.push_back(reason); }
  void run_loader_handshake() override { ++loader_runs; }
};

// Layout is the id, the answer's bytes, then a NUL, so "wrong" becomes 7 bytes. The NUL matters:
// without it the answer is read as missing.
Bytes answer_packet(const std::string& answer, std::uint8_t id = PASSWORD_PROVIDED_PACKET_ID) {
  Bytes packet;
  packet.reserve(answer.size() + 2);
  packet.push_back(id);
  for (const char c : answer) packet.push_back(static_cast<std::uint8_t>(c));
  packet.push_back(0);
  return packet;
}

// One server's gate, and a connection per `connect()`.
class PasswordGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.join_password = SECRET;
    config.password_max_attempts = 3;
    config.password_timeout_seconds = 60.0;
    config.password_lockout_seconds = 60.0;
  }

  // Fetched on use and not in SetUp, so a test can still change config before the gate is built.
  // Later calls with the same config return the same gate, which is how a lockout earned by one
  // peer reaches the next.
  JoinPasswordGate& gate() { return gate_for(gate_slot, config); }

  struct Peer {
    JoinPasswordSession session;
    FakeChallengeLink link;
  };

  // Peers are held by pointer so that a returned reference stays valid when the vector grows;
  // tests keep an earlier peer while connecting more. Peers left at the default address share one
  // lockout key.
  Peer& connect(const std::string& address = "127.0.0.1:50000") {
    peers.push_back(std::make_unique<Peer>());
    peers.back()->link.peer_address = address;
    return *peers.back();
  }

  JoinPasswordChallenge challenge(Peer& peer) {
    return JoinPasswordChallenge(gate(), peer.session, peer.link);
  }

  ServerConfig config;
  std::unique_ptr<JoinPasswordGate> gate_slot;
  std::vector<std::unique_ptr<Peer>> peers;
  // Tests leave this fixed and pass it with an offset, so every gap between events can be read
  // from the calls.
  double now = 1000.0;
};

TEST_F(PasswordGateTest, WithoutAPasswordTheTicketLeadsStraightToTheLoader) {
  config.join_password.clear();
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  EXPECT_EQ(peer.link.loader_runs, 1);
  EXPECT_EQ(peer.link.password_needed_sent, 0);
  EXPECT_TRUE(peer.session.cleared);
}

TEST_F(PasswordGateTest, WrongThenRightSpacedOutIsAccepted) {
  LogCapture capture;
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  EXPECT_EQ(peer.link.password_needed_sent, 1);
  EXPECT_EQ(peer.link.timers_started, std::vector<double>{60.0});
  EXPECT_EQ(peer.link.loader_runs, 0);
  EXPECT_TRUE(capture.contains("Asked 127.0.0.1 for the join password"));

  challenge(peer).continue_join(now);  // a repeated ticket asks nothing more
  EXPECT_EQ(peer.link.password_needed_sent, 1);

  challenge(peer).on_answer(answer_packet("wrong"), now);
  EXPECT_EQ(peer.link.password_needed_sent, 2);
  EXPECT_TRUE(capture.contains("Wrong join password from 127.0.0.1 (1 of 3)"));

  // Comes 0.6 s after the wrong answer, far enough apart not to count as rushed. It also uses the
  // other packet id, showing that both ids can carry an answer.
  challenge(peer).on_answer(answer_packet(SECRET, PASSWORD_PACKET_ID), now + 0.6);
  EXPECT_TRUE(peer.session.cleared);
  EXPECT_EQ(peer.link.loader_runs, 1);
  EXPECT_EQ(peer.link.timers_cancelled, 1);
  EXPECT_TRUE(peer.link.disconnects.empty());
  EXPECT_TRUE(capture.contains("Join password accepted from 127.0.0.1"));

  // Cleared stays cleared: a scene reload goes straight to the loader.
  challenge(peer).continue_join(now + 30);
  EXPECT_EQ(peer.link.loader_runs, 2);
  EXPECT_EQ(peer.link.password_needed_sent, 2);
}

TEST_F(PasswordGateTest, ThreeWrongAnswersKickAndLockTheMachineOut) {
  LogCapture capture(LogLevel::debug);
  Peer& first = connect("127.0.0.1:50000");
  challenge(first).continue_join(now);
  // Answers arrive at +0, +1 and +2 seconds, so they fail on their text and not for being rushed.
  for (int i = 0; i < 3; ++i) challenge(first).on_answer(answer_packet("guess" + std::to_string(i)), now + i);
  EXPECT_EQ(first.link.disconnects, std::vector<int>{2});
  EXPECT_EQ(first.link.password_needed_sent, 3);  // the challenge and two repeats
  EXPECT_TRUE(capture.contains("Kicked 127.0.0.1 after 3 wrong join passwords"));
  EXPECT_EQ(first.link.loader_runs, 0);

  // Later answers on the kicked connection are ignored.
  challenge(first).on_answer(answer_packet(SECRET), now + 10);
  EXPECT_EQ(first.link.loader_runs, 0);

  // The same machine from another port, within the lockout: refused right after its ticket.
  Peer& again = connect("127.0.0.1:50111");
  challenge(again).continue_join(now + 30);
  EXPECT_EQ(again.link.disconnects, std::vector<int>{2});
  EXPECT_EQ(again.link.password_needed_sent, 0);
  EXPECT_TRUE(capture.contains("Refused 127.0.0.1: locked out after wrong join passwords"));

  // Another machine is asked as usual; after the lockout so is this one.
  Peer& other = connect("10.0.0.9:50000");
  challenge(other).continue_join(now + 30);
  EXPECT_EQ(other.link.password_needed_sent, 1);
  Peer& later = connect("127.0.0.1:50222");
  // The third wrong answer came at +2 and the lockout lasts 60 s, so it ends at +62: a connection
  // at +30 is refused, one at +62.5 is asked again.
  challenge(later).continue_join(now + 62.5);
  EXPECT_EQ(later.link.password_needed_sent, 1);
  EXPECT_TRUE(later.link.disconnects.empty());
  EXPECT_EQ(gate().tracked_addresses(), 0U);  // the ended lockout was dropped
}

TEST_F(PasswordGateTest, RushedAnswersCountAsWrong) {
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  challenge(peer).on_answer(answer_packet("nope"), now);
  // The right password, but only 0.2 s after the previous answer, so it uses up the second of
  // three attempts.
  challenge(peer).on_answer(answer_packet(SECRET), now + 0.2);
  EXPECT_FALSE(peer.session.cleared);
  EXPECT_EQ(peer.session.attempts, 2);
  // Now 0.7 s after the first answer and 0.5 s after the rushed one, which is enough. Two failures
  // do not spoil a right third attempt.
  challenge(peer).on_answer(answer_packet(SECRET), now + 0.7);
  EXPECT_TRUE(peer.session.cleared);
}

TEST_F(PasswordGateTest, SilenceUntilTheTimeOutDisconnectsWith11) {
  LogCapture capture;
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  ASSERT_EQ(peer.link.timers_started.size(), 1U);
  challenge(peer).timed_out();
  EXPECT_EQ(peer.link.disconnects, std::vector<int>{11});
  EXPECT_TRUE(capture.contains("No join password from 127.0.0.1 in time"));

  // A timer that fires after the right answer does nothing.
  Peer& quick = connect("10.1.1.1:4000");
  challenge(quick).continue_join(now);
  challenge(quick).on_answer(answer_packet(SECRET), now + 1);
  // The fake only counts cancel_timer, so the late firing can be played out here; the cleared
  // session is what must stop the disconnect.
  challenge(quick).timed_out();
  EXPECT_TRUE(quick.link.disconnects.empty());
}

TEST_F(PasswordGateTest, AnswersBeforeTheChallengeOrUnreadableAreHandledSafely) {
  Peer& peer = connect();
  challenge(peer).on_answer(answer_packet(SECRET), now);  // not asked yet: ignored
  EXPECT_FALSE(peer.session.cleared);
  EXPECT_EQ(peer.session.attempts, 0);

  challenge(peer).continue_join(now);
  challenge(peer).on_answer(Bytes{PASSWORD_PROVIDED_PACKET_ID, 'a', 'b'}, now + 1);  // no NUL: missing answer
  EXPECT_EQ(peer.session.attempts, 1);
  // Not even an answer byte follows the id. Malformed packets cost an attempt like wrong ones, so
  // they cannot be sent without limit.
  challenge(peer).on_answer(Bytes{PASSWORD_PROVIDED_PACKET_ID}, now + 2);
  EXPECT_EQ(peer.session.attempts, 2);
  EXPECT_FALSE(peer.session.cleared);
}

TEST_F(PasswordGateTest, MatchingIsExactAndBounded) {
  const JoinPasswordGate& g = gate();
  EXPECT_TRUE(g.matches(SECRET));
  // Covers a missing answer, an empty one, one character too few and one too many. The last two
  // have the right length, so only their contents can rule them out.
  const std::vector<std::optional<std::string>> wrong = {
      std::nullopt,
      "",
      SECRET.substr(0, SECRET.size() - 1),
      SECRET + "x",
      "Tidal-lantern-93",
      std::string(SECRET.size(), 'a'),
  };
  for (const auto& candidate : wrong) EXPECT_FALSE(g.matches(candidate)) << candidate.value_or("<none>");

  // A 64-byte secret matches itself; a 65-byte answer is wrong without comparison.
  config.join_password = std::string(64, 'k');
  // Built directly, because gate() could replace the gate that g refers to.
  const JoinPasswordGate wide(config);
  EXPECT_TRUE(wide.matches(std::string(64, 'k')));
  EXPECT_FALSE(wide.matches(std::string(65, 'k')));

  config.join_password.clear();
  const JoinPasswordGate open(config);
  EXPECT_FALSE(open.enabled);
  // An empty answer does not match an empty password. An open server lets players in because the
  // gate is not enabled, not because matches() succeeds.
  EXPECT_FALSE(open.matches(""));
}

TEST_F(PasswordGateTest, LimitsAreBoundedFromTheConfiguration) {
  config.password_max_attempts = 0;
  config.password_timeout_seconds = 0.25;
  config.password_lockout_seconds = -5.0;
  const JoinPasswordGate g(config);
  // Each value is raised to its floor: 0 attempts to 1, 0.25 s to 1 s, and -5 s to 0.
  EXPECT_EQ(g.max_attempts, 1);
  EXPECT_EQ(g.timeout, 1.0);
  EXPECT_EQ(g.lockout, 0.0);

  // One attempt: the first wrong answer is refused.
  gate_slot = std::make_unique<JoinPasswordGate>(config);
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  challenge(peer).on_answer(answer_packet("x"), now);
  EXPECT_EQ(peer.link.disconnects, std::vector<int>{2});
  // A lockout of 0 never locks.
  EXPECT_FALSE(gate_slot->locked_out("127.0.0.1", now));
  EXPECT_EQ(gate_slot->tracked_addresses(), 0U);
}

TEST_F(PasswordGateTest, LockoutTableForgetsTheSoonestEndingWhenFull) {
  // Entry i is locked at now + i, so the end times all differ and the order of eviction is known.
  JoinPasswordGate& g = gate();
  for (std::size_t i = 0; i < MAX_TRACKED_ADDRESSES; ++i)
    g.lock("10.0." + std::to_string(i), now + static_cast<double>(i));
  EXPECT_EQ(g.tracked_addresses(), MAX_TRACKED_ADDRESSES);
  g.lock("192.168.1.1", now);
  // A new machine meeting a full table first pushes out a whole batch, then is added, hence the +
  // 1. Evicting first also keeps the newcomer, although its lockout ends at the same moment as
  // that of 10.0.0.
  EXPECT_EQ(g.tracked_addresses(), MAX_TRACKED_ADDRESSES - LOCKOUT_EVICTION_BATCH + 1);
  EXPECT_FALSE(g.locked_out("10.0.0", now));    // ended soonest: forgotten
  EXPECT_TRUE(g.locked_out("10.0.4095", now));  // ends last: kept
  EXPECT_TRUE(g.locked_out("192.168.1.1", now));
  // Re-locking a tracked machine evicts nobody.
  g.lock("192.168.1.1", now + 5);
  EXPECT_EQ(g.tracked_addresses(), MAX_TRACKED_ADDRESSES - LOCKOUT_EVICTION_BATCH + 1);
}

TEST_F(PasswordGateTest, LockoutKeyIsTheRelayIdentityOrTheHost) {
  FakeChallengeLink link;
  link.peer_address = "203.0.113.7:27015";
  EXPECT_EQ(peer_host(link), "203.0.113.7");
  // The port is cut at the last colon, with the brackets kept; cutting at the first would leave
  // "[2001".
  link.peer_address = "[2001:db8::1]:27015";
  EXPECT_EQ(peer_host(link), "[2001:db8::1]");
  // The address is still set, so this shows that the relay identity takes precedence over it.
  link.relay = "relay:7654321";
  EXPECT_EQ(peer_host(link), "relay:7654321");
}

TEST_F(PasswordGateTest, GateIsRebuiltForAnotherConfiguration) {
  JoinPasswordGate* first = &gate();
  EXPECT_EQ(&gate(), first);
  // A default configuration has no join password, so the gate rebuilt from it is not enabled.
  ServerConfig other;
  EXPECT_NE(&gate_for(gate_slot, other), first);
  EXPECT_FALSE(gate_slot->enabled);
}

TEST_F(PasswordGateTest, NoLogLineEverHoldsThePasswordOrAnAnswer) {
  LogCapture capture(LogLevel::debug);
  const std::string wrong_answer = "brass-kettle-51";
  Peer& peer = connect();
  challenge(peer).continue_join(now);
  challenge(peer).on_answer(answer_packet(wrong_answer), now);
  challenge(peer).on_answer(answer_packet(SECRET), now + 0.1);  // rushed
  // The third failure, so this peer goes through a wrong answer, a rushed one and the kick; the
  // second peer adds the accepted path.
  challenge(peer).on_answer(answer_packet(wrong_answer, PASSWORD_PACKET_ID), now + 1);
  Peer& second = connect("10.9.9.9:1");
  challenge(second).continue_join(now);
  challenge(second).on_answer(answer_packet(SECRET), now);
  challenge(second).timed_out();
  // Stops here if nothing was captured, since the loop below would then pass without checking a
  // line.
  ASSERT_FALSE(capture.messages().empty());
  for (const std::string& line : capture.messages()) {
    EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
    EXPECT_EQ(line.find(wrong_answer), std::string::npos) << line;
  }
}

TEST(PasswordOutcomeName, TextsOfTheThreeOutcomes) {
  EXPECT_EQ(password_outcome_name(PasswordOutcome::accepted), "accepted");
  EXPECT_EQ(password_outcome_name(PasswordOutcome::retry), "retry");
  EXPECT_EQ(password_outcome_name(PasswordOutcome::refused), "refused");
}

}  // namespace
}  // namespace tf::test
