// The real executable answering server-browser queries on its game port:
// INFO with and without the challenge, PLAYER and RULES behind it, the LAN
// probes, and a flood from one address cut while another is still answered.
// When the outside browsers are installed (quakestat; gamedig through
// tests/e2e/gamedig/run.sh) they read the same answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "e2e_server.h"
#include "support/harness.h"

namespace tf {
namespace {
using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;

// A UDP socket on one loopback address.
class QuerySocket {
 public:
  explicit QuerySocket(const char* local) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &address.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~QuerySocket() { ::close(fd_); }
  // A constructor cannot fail a test, so the result of the bind is kept here and each test asserts
  // it before sending.
  bool bound() const { return bound_; }

  void send(int port, const Bytes8& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Takes one datagram. A timeout or a socket error gives nullopt, while an empty datagram would
  // give an empty vector, so silence and an empty answer stay distinct.
  std::optional<Bytes8> receive(std::chrono::milliseconds wait) const {
    pollfd poll_fd{fd_, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so recv never cuts a reply short; the resize below
    // trims the buffer to what came.
    Bytes8 buffer(65536);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }
  // Returns the next datagram queued on the socket without matching it to the request. Queries
  // therefore go one at a time, since a leftover reply would be taken for the answer to the next
  // question.
  std::optional<Bytes8> ask(int port, const Bytes8& bytes, std::chrono::milliseconds wait = 3000ms) const {
    send(port, bytes);
    return receive(wait);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Builds the four 0xFF bytes, the header, then the optional text and challenge in that order. For
// example request(0x55, -1) is FF FF FF FF 55 FF FF FF FF.
Bytes8 request(std::uint8_t header, std::optional<std::int32_t> challenge = std::nullopt, bool query = false) {
  Bytes8 out = {0xFF, 0xFF, 0xFF, 0xFF, header};
  if (query) {
    const char text[] = "Source Engine Query";
    // sizeof counts the terminating NUL, so 20 bytes go out for the 19 characters.
    out.insert(out.end(), text, text + sizeof text);
  }
  if (challenge) {
    // Lowest byte first: 0x11223344 is sent as 44 33 22 11. The cast to unsigned keeps the shift
    // free of sign extension for values such as -1.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(*challenge) >> (8 * i)));
  }
  return out;
}

// Reads bytes 5 to 8 from the last to the first, undoing the byte order of request: 44 33 22 11
// becomes 0x11223344 again. A shorter reply makes at() throw instead of reading past the end.
std::int32_t challenge_of(const Bytes8& reply) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | reply.at(5 + static_cast<std::size_t>(i));
  return static_cast<std::int32_t>(value);
}

// Built from iterators, so embedded NULs survive and a search can span several terminated fields.
std::string text_of(const Bytes8& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class A2SE2E : public ::testing::Test {
 protected:
  // Each test gets its own server, so the queries spent by the flood test cannot eat into another
  // test's allowance. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    port_ = test::free_udp_port();
    ASSERT_GT(port_, 0);
    test::E2eServer::Settings settings;
    settings.map_stem = "QueryHills";
    settings.server = "name = \"Query Test\"\nmax_players = 12\n";
    server_ = std::make_unique<test::E2eServer>(port_, settings);
    // ask sends once and does not retry, so a query sent before the server listens would simply be
    // lost.
    ASSERT_TRUE(server_->wait_for_log("Server started: ", 30s)) << server_->log();
  }
  int port_ = 0;
  std::unique_ptr<test::E2eServer> server_;
};

TEST_F(A2SE2E, InfoChallengePlayerRulesAndLanProbes) {
  QuerySocket socket("127.0.0.1");
  ASSERT_TRUE(socket.bound());

  const auto info = socket.ask(port_, request(0x54));
  ASSERT_TRUE(info) << server_->log();
  EXPECT_EQ(info->at(4), 0x49);
  const std::string info_text = text_of(*info);
  // The explicit length carries the search past the embedded NULs; without it the string would end
  // after "Query Test". The 47 bytes run to the last letter of "Jack of Picks".
  EXPECT_NE(info_text.find(std::string("Query Test\0QueryHills\0jackofpicks\0Jack of Picks\0", 47)), std::string::npos);
  EXPECT_NE(info_text.find(std::string("v168;playlist=8;mode=0001;gamemode=tdm\0", 39)), std::string::npos);
  // The 14 steps over the name and its NUL to the 16-bit application id. The assertion below
  // covers the reads that follow, which go up to app_id_at + 4.
  const std::size_t app_id_at = info_text.find(std::string("Jack of Picks\0", 14)) + 14;
  ASSERT_LT(app_id_at + 5, info->size());
  // Low byte first: FB 52 is 0x52FB, or 21243. That is what 16 bits keep of the 873211 expected
  // from gamedig, 873211 - 13 * 65536.
  EXPECT_EQ(info->at(app_id_at) | (info->at(app_id_at + 1) << 8), 21243);
  EXPECT_EQ(info->at(app_id_at + 2), 0);   // players
  EXPECT_EQ(info->at(app_id_at + 3), 12);  // max players
  EXPECT_EQ(info->at(app_id_at + 4), 0);   // bots

  const auto challenge = socket.ask(port_, request(0x54, std::nullopt, true));
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->size(), 9u);
  EXPECT_EQ(challenge->at(4), 0x41);
  const std::int32_t value = challenge_of(*challenge);
  // With the challenge attached the answer must equal the bare one byte for byte, which holds
  // because nothing on the server has changed in between.
  EXPECT_EQ(socket.ask(port_, request(0x54, value, true)), info);

  // A challenge of -1 is not accepted but answered with the real one. It equals the INFO
  // challenge, so one value serves all three queries from this address.
  const auto player_challenge = socket.ask(port_, request(0x55, -1));
  ASSERT_TRUE(player_challenge);
  EXPECT_EQ(*player_challenge, *challenge);
  const auto players = socket.ask(port_, request(0x55, value));
  ASSERT_TRUE(players);
  EXPECT_EQ(*players, (Bytes8{0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0}));
  const auto rules = socket.ask(port_, request(0x56, value));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->at(4), 0x45);
  EXPECT_EQ(rules->at(5), 10);  // both teams

  EXPECT_EQ(socket.ask(port_, Bytes8{'H', 'E', 'L', 'L', 'O'}), (Bytes8{'H', 'I'}));
  // Silence is the expected result here, so the wait is shortened from the default three seconds,
  // which would be spent in full.
  EXPECT_FALSE(socket.ask(port_, Bytes8{'H', 'E', 'L', 'L', 'O', '\n'}, 300ms));
  const auto lan = socket.ask(port_, Bytes8{'H', 'E', 'L', 'L', 'O', 'L', 'A', 'N'});
  ASSERT_TRUE(lan);
  EXPECT_EQ(text_of(*lan),
            "{\"name\":\"Query Test\",\"players_current\":0,\"players_max\":12,\"map\":\"QueryHills\","
            "\"game_mode\":\"tdm\",\"game_version\":\"1.0a1\"}");
  EXPECT_FALSE(socket.ask(port_, request(0x58), 300ms));

  // A challenge fetched from another address is no good here.
  QuerySocket other("127.0.0.2");
  ASSERT_TRUE(other.bound());
  const auto other_challenge = other.ask(port_, request(0x57));
  ASSERT_TRUE(other_challenge);
  EXPECT_NE(challenge_of(*other_challenge), value);
  // The foreign challenge earns this socket its own challenge again, not the player list.
  EXPECT_EQ(socket.ask(port_, request(0x55, challenge_of(*other_challenge))), challenge);
}

TEST_F(A2SE2E, FloodFromOneAddressIsCutWhileAnotherIsAnswered) {
  QuerySocket flooder("127.0.0.1");
  QuerySocket other("127.0.0.2");
  ASSERT_TRUE(flooder.bound() && other.bound());
  // All 200 go out before any reply is read; the answers wait in the socket's buffer and are
  // counted until 500 ms pass without one.
  for (int i = 0; i < 200; ++i) flooder.send(port_, Bytes8{'H', 'E', 'L', 'L', 'O'});
  int answered = 0;
  while (flooder.receive(500ms)) ++answered;
  // The two bounds work together: the lower one shows that a short burst is served, the upper one
  // that most of the 200 queries are dropped.
  EXPECT_GE(answered, 16);
  EXPECT_LT(answered, 60);  // the burst and what refilled while the flood lasted
  EXPECT_EQ(other.ask(port_, Bytes8{'H', 'E', 'L', 'L', 'O'}), (Bytes8{'H', 'I'}));
}

// Debian's qstat reads the server as a Source server when it is installed.
TEST_F(A2SE2E, QuakestatReadsTheServer) {
  if (std::system("command -v quakestat >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "quakestat (Debian package qstat) is not installed";
  }
  // The quotes around the separator keep the shell from reading it as a pipe.
  const std::string command =
      "quakestat -a2s 127.0.0.1:" + std::to_string(port_) + " -R -P -raw '|' -timeout 3 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  EXPECT_NE(output.find("Query Test"), std::string::npos) << output;
  EXPECT_NE(output.find("QueryHills"), std::string::npos) << output;
  EXPECT_NE(output.find("|12|0|"), std::string::npos) << output;  // max players, players
  EXPECT_NE(output.find("bots=0"), std::string::npos) << output;
  EXPECT_NE(output.find("game_tags=v168;playlist=8;mode=0001;gamemode=tdm"), std::string::npos) << output;
  // The team rules are matched only up to the equals sign, so their values are left open.
  for (const char* rule : {"|mode=tdm|", "|map=QueryHills|", "|team1=", "|team2="}) {
    EXPECT_NE(output.find(rule), std::string::npos) << rule << "\n" << output;
  }
}

// gamedig 5.3.3 from the lockfile under tests/e2e/gamedig, when node is present.
TEST_F(A2SE2E, GamedigReadsTheServer) {
  const std::string script = (test::source_dir() / "tests/e2e/gamedig/run.sh").string();
  const std::string command = script + " " + std::to_string(port_) + " 2>&1";
  std::string output;
  // Stays -1 if popen fails, which WIFEXITED does not take for a normal exit, so the test then
  // fails instead of being skipped.
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    status = ::pclose(pipe);
  }
  // Exit code 77 is how the script asks for a skip, so it has to be tested before the assertion
  // that demands 0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("\"name\":\"Query Test\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"map\":\"QueryHills\""), std::string::npos) << output;
  // gamedig reports the application id of the 64-bit game id (the 16-bit field holds its low bits).
  EXPECT_NE(output.find("\"appId\":873211"), std::string::npos) << output;
  EXPECT_NE(output.find("\"steamId\":\"90087911866072064\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"numplayers\":0,\"maxplayers\":12,\"bots\":0"), std::string::npos) << output;
  EXPECT_NE(output.find("\"keywords\":[\"v168;playlist=8;mode=0001;gamemode=tdm\"]"), std::string::npos) << output;
  for (const char* rule : {"\"mode\":\"tdm\"", "\"map\":\"QueryHills\"", "\"team1\":", "\"team2\":"}) {
    EXPECT_NE(output.find(rule), std::string::npos) << rule << "\n" << output;
  }
}

}  // namespace
}  // namespace tf
