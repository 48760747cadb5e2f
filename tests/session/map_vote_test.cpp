// The next-map ballot: the catalogue, map areas from .botnav headers and the
// looks that read them off the game loop, the ranking of candidates and the
// 10 s ballot.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_services.h"
#include "admin/map_survey.h"
#include "base/file_identity.h"
#include "bots/nav/navigation_cache.h"
#include "bots/records/zlib_and_digest.h"
#include "gamedata/enums.h"
#include "new_player_fixture.h"
#include "session/dispatch.h"
#include "session/handler_registry.h"
#include "support/coarse_times_folder.h"
#include "support/file_clock_behind.h"
#include "support/planted_paths.h"

namespace tf::test {
namespace {

using ::testing::ElementsAre;

// A navigation cache: the 40-byte header, then a zlib stream of three planes
// of width x height bytes whose third plane marks `dry` columns dry.
std::string synthetic_botnav(int width, int height, int dry,
                             std::string_view magic = std::string_view("TFNAV01\0", 8),
                             std::size_t keep_payload = static_cast<std::size_t>(-1)) {
  const std::size_t columns = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  Bytes payload(columns * 3, 0);
  for (int i = 0; i < dry && static_cast<std::size_t>(i) < columns; ++i) payload[2 * columns + i] = 2 | 8;
  if (columns > 0) payload[2 * columns + columns - 1] |= 1;  // water only: not dry
  if (keep_payload < payload.size()) payload.resize(keep_payload);
  const Bytes stream = bots::zlib_deflate(payload, 6);
  std::string out(magic);
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(1, 2);
  put(static_cast<std::uint32_t>(width), 2);
  put(static_cast<std::uint32_t>(height), 2);
  put(239, 2);
  out += std::string(16, '\0');
  put(static_cast<std::uint32_t>(payload.size()), 4);
  put(static_cast<std::uint32_t>(stream.size()), 4);
  out.append(stream.begin(), stream.end());
  return out;
}

class MapVoteTest : public JoinTest {
 protected:
  void SetUp() override {
    for (const char* name : {"A", "B", "C", "D"}) root.write(std::string("maps/") + name + ".vxl", "x");
    JoinTest::SetUp();
    register_all_packet_handlers(registry);
  }
  void configure(ServerConfig& config) override {
    config.default_map = "B";
    config.map_rotation_shuffle = false;
    config.map_vote_size_fit = false;
    adjust(config);
  }
  virtual void adjust(ServerConfig&) {}

  VoteManager& votes() { return *server->vote_manager; }
  // A look at the maps folder, as after a map change, waited for.
  void look_at_maps() {
    votes().look_at_maps();
    ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20))) << "the look never ended";
  }

  void vote(FakeClient& voter, const std::string& token) {
    protocol::GenericVoteMessage packet;
    packet.message_type = VOTE_CAST;
    protocol::VoteCandidate candidate;
    candidate.name = token;
    packet.candidates.push_back(candidate);
    PacketHandler(*server, registry).handle(*voter.connection->player, packet.generate());
  }

  HandlerRegistry registry;
};

TEST_F(MapVoteTest, RankingSkipsTheCurrentMapAndPutsRecentMapsLast) {
  EXPECT_THAT(votes().catalogue, ElementsAre("A", "B", "C", "D"));
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("C", "D", "A"));
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "b"), ElementsAre("C", "D", "A"));
  votes().note_map_played("A");
  votes().note_map_played("C");
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("D", "A", "C"));
  // The current map in the history is skipped when counting recent maps.
  votes().note_map_played("B");
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("D", "A", "C"));
  for (int i = 0; i < 20; ++i) votes().note_map_played(i % 2 ? "A" : "C");
  EXPECT_EQ(votes().map_history.size(), static_cast<std::size_t>(MAP_HISTORY_LIMIT));
}

TEST_F(MapVoteTest, MapsOverTheRetailPlayerLimitSortLast) {
  root.write("maps/retail_map_info.json", R"({"maps": {"C": {"max_players": 12}}})");
  look_at_maps();
  for (int id = 1; id <= 12; ++id) add_player(id, "H" + std::to_string(id), id % 2 ? TEAM1 : TEAM2);
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("C", "D", "A"));
  add_player(13, "H13", TEAM1);
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("D", "A", "C"));
  server->config.map_vote_retail_max_players = false;
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("C", "D", "A"));
}

TEST(MapFitTierTest, TiersAgainstTheIdealArea) {
  struct Case {
    std::optional<double> area;
    double players;
    int tier;
  };
  const Case cases[] = {
      {50000, 10, 0}, {130000, 10, 0},       {230000, 10, 1}, {24000, 10, 2},   {130000, 2, 2},
      {24000, 2, 0},  {std::nullopt, 10, 1}, {0, 10, 1},      {262144, 100, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_fit_tier(c.area, c.players, MAP_VOTE_AREA_PER_PLAYER, MAP_VOTE_MIN_AREA), c.tier)
        << c.area.value_or(-1) << " for " << c.players;
  }
}

class MapAreaTest : public MapVoteTest {
 protected:
  void adjust(ServerConfig& config) override {
    config.map_vote_size_fit = true;
    config.map_size_overrides = {{"a", MapSizeOverride{"large", 0}}, {"C", MapSizeOverride{"", 1234}}};
  }
};

TEST_F(MapAreaTest, AreasComeFromOverridesAndNavigationCacheHeaders) {
  const std::filesystem::path maps = root.path() / "maps";
  struct Case {
    const char* name;
    std::string file;
    std::optional<int> area;
  };
  const Case cases[] = {
      {"Good", synthetic_botnav(16, 8, 40), 40},
      {"Magic", synthetic_botnav(16, 8, 40, std::string_view("TFNAV02\0", 8)), std::nullopt},
      {"Short", synthetic_botnav(16, 8, 40, std::string_view("TFNAV01\0", 8), 16 * 8 * 3 - 1), std::nullopt},
      {"Empty", synthetic_botnav(0, 8, 0), std::nullopt},
      {"Huge", synthetic_botnav(1024, 512, 1), std::nullopt},
      {"Header", std::string("TFNAV01\0", 8) + "xx", std::nullopt},
      {"Garbage", synthetic_botnav(16, 8, 40).substr(0, 50), std::nullopt},
  };
  for (const Case& c : cases) {
    root.write(std::string("maps/") + c.name + ".botnav", c.file);
    EXPECT_EQ(map_playable_area(maps, c.name), c.area) << c.name;
  }
  EXPECT_EQ(map_playable_area(maps, "Missing"), std::nullopt);

  // A header may claim any compressed size: the file's own size bounds the read, and
  // a file larger than any navigation cache is passed over without being read.
  std::string lying = synthetic_botnav(16, 8, 40);
  lying.replace(36, 4, std::string("\xFF\xFF\xFF\xFF", 4));
  struct Padded {
    const char* name;
    std::uintmax_t size;
    std::optional<int> area;
  };
  const Padded padded[] = {
      {"Lying", lying.size(), 40},
      {"AtTheLimit", bots::NAV_CACHE_MAX_FILE_BYTES, 40},
      {"PastTheLimit", bots::NAV_CACHE_MAX_FILE_BYTES + 1, std::nullopt},
      {"Giant", 600ULL * 1024 * 1024, std::nullopt},  // sparse: costs no disk
  };
  for (const Padded& c : padded) {
    const std::filesystem::path file = root.write(std::string("maps/") + c.name + ".botnav", lying);
    std::filesystem::resize_file(file, c.size);
    EXPECT_EQ(map_playable_area(maps, c.name), c.area) << c.name;
  }

  // Overrides win over the cache; unknown sizes rank as acceptable.
  root.write("maps/A.botnav", synthetic_botnav(16, 8, 40));
  EXPECT_EQ(votes().map_area("A"), 230000.0);
  EXPECT_EQ(votes().map_area("c"), 1234.0);
  EXPECT_EQ(votes().map_area("D"), std::nullopt);
  for (int id = 1; id <= 10; ++id) add_player(id, "H" + std::to_string(id), id % 2 ? TEAM1 : TEAM2);
  // Ideal 80,000: A (230,000) tier 1, C (1,234) tier 2, D unknown tier 1.
  EXPECT_THAT(votes().rank_map_candidates(votes().catalogue, "B"), ElementsAre("D", "A", "C"));
}

// The areas are looked at anew at each look: a .botnav put in place after
// the start (which found none for D), or replaced later, is read.
TEST_F(MapAreaTest, ANavigationCachePutInPlaceOrReplacedIsReadAtTheNextLook) {
  ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
  EXPECT_EQ(votes().map_area("D"), std::nullopt);
  const std::filesystem::path file = root.write("maps/D.botnav", synthetic_botnav(16, 8, 40));
  look_at_maps();
  EXPECT_EQ(votes().map_area("D"), 40.0);
  const std::filesystem::path replacement = root.write("maps/D.botnav.new", synthetic_botnav(16, 8, 41));
  std::filesystem::rename(replacement, file);
  look_at_maps();
  EXPECT_EQ(votes().map_area("D"), 41.0);
  std::filesystem::remove(file);
  look_at_maps();
  EXPECT_EQ(votes().map_area("D"), std::nullopt);
}

// The slow timer: a look every LOOK_INTERVAL_SECONDS of the server's clock,
// asked for by the game loop's second, finds an edit no map change followed.
TEST_F(MapAreaTest, ALookComesOnTheSlowTimerWithoutAMapChange) {
  ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
  const int looks = votes().survey().looks_taken();
  root.write("maps/D.botnav", synthetic_botnav(16, 8, 40));
  clock.advance(MapSurvey::LOOK_INTERVAL_SECONDS - 1.0);
  votes().survey_tick();
  ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
  EXPECT_EQ(votes().survey().looks_taken(), looks) << "a look came before its time";
  EXPECT_EQ(votes().map_area("D"), std::nullopt);
  clock.advance(1.0);
  votes().survey_tick();
  ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
  EXPECT_EQ(votes().survey().looks_taken(), looks + 1);
  EXPECT_EQ(votes().map_area("D"), 40.0);
}

// A pipe at a .botnav's path, put there even between the look at the file
// and its read (a loop swaps a pipe and a file into the path in turn), never
// holds the reader the looks at the maps folder read the areas with: the
// area is the file's, or unknown.
TEST_F(MapAreaTest, APipeAtANavigationCachesPathNeverHoldsTheVote) {
  const std::filesystem::path maps = root.path() / "maps";
  const std::filesystem::path path = maps / "Swap.botnav";
  // Kept under a name of its own, so that a read it holds can be let go.
  const std::filesystem::path pipe = root.path() / "held.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string file = synthetic_botnav(16, 8, 40);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    const std::filesystem::path file_aside = maps / "Swap.file";
    const std::filesystem::path pipe_aside = maps / "Swap.pipe";
    while (swapping) {
      std::ofstream(file_aside, std::ios::binary | std::ios::trunc) << file;
      ::rename(file_aside.c_str(), path.c_str());
      ::link(pipe.c_str(), pipe_aside.c_str());
      ::rename(pipe_aside.c_str(), path.c_str());
    }
  });
  std::set<std::optional<int>> seen;
  const bool ended = test::ends_within(20.0,
                                       [&] {
                                         const auto until =
                                             std::chrono::steady_clock::now() + std::chrono::seconds(2);
                                         while (std::chrono::steady_clock::now() < until)
                                           seen.insert(map_playable_area(maps, "Swap"));
                                       },
                                       {pipe});
  swapping = false;
  swapper.join();
  EXPECT_TRUE(ended) << "a read waited on the pipe";
  for (const std::optional<int>& area : seen) EXPECT_TRUE(!area || *area == 40) << *area;
}

// On a filesystem of whole seconds, a .botnav rewritten in place in the
// second it was read, at the same size and with its modification time set
// back, keeps every time it had: it is read again all the same at the next
// look, its change time having been too recent at that read to vouch for it.
TEST(MapSurveyTest, AnEditInTheSecondOfTheReadIsReadOnAFilesystemOfWholeSeconds) {
  const test::TempRoot root;
  const test::CoarseTimesFolder coarse(root.path());
  if (!coarse.mounted()) GTEST_SKIP() << "no filesystem of whole seconds here (" << coarse.refusal() << ")";
  std::string before = synthetic_botnav(16, 8, 30);
  std::string after = synthetic_botnav(16, 8, 31);
  const std::size_t size = std::max(before.size(), after.size());
  before.resize(size, '\0');
  after.resize(size, '\0');
  int edits = 0;
  int missed = 0;
  for (int attempt = 0; attempt < 40 && edits < 5; ++attempt) {
    const std::string name = "Try" + std::to_string(attempt);
    const std::filesystem::path path = coarse.path() / (name + ".botnav");
    MapSurvey survey({name});
    std::ofstream(path, std::ios::binary) << before;
    const std::optional<FileIdentity> first = file_identity(path);
    ASSERT_TRUE(first.has_value());
    survey.look(coarse.path(), 0.0);
    ASSERT_TRUE(survey.settle(std::chrono::seconds(20)));
    ASSERT_EQ(survey.facts()->maps.at(name).area, 30);
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
    std::filesystem::last_write_time(path, modified);
    // The second turned meanwhile: the times tell this edit apart.
    if (file_identity(path) != first) continue;
    ++edits;
    survey.look(coarse.path(), 0.0);
    ASSERT_TRUE(survey.settle(std::chrono::seconds(20)));
    if (survey.facts()->maps.at(name).area != 31) ++missed;
  }
  ASSERT_GT(edits, 0) << "no edit kept the file's times";
  EXPECT_EQ(missed, 0) << missed << " of " << edits << " edits never read";
}

// A changed .botnav is read at the next look; so is one of the same size and
// modification time in the old one's place (what follows the stream is not
// read).
TEST(MapSurveyTest, AChangedFileIsReadAtTheNextLook) {
  const test::TempRoot root;
  const std::filesystem::path maps = root.path() / "maps";
  MapSurvey survey({"Good", "KeptRenamed", "KeptInPlace"});
  const auto look = [&] {
    survey.look(maps, 0.0);
    EXPECT_TRUE(survey.settle(std::chrono::seconds(20)));
    return survey.facts();
  };
  root.write("maps/Good.botnav", synthetic_botnav(16, 8, 40));
  EXPECT_EQ(look()->maps.at("Good").area, 40);
  root.write("maps/Good.botnav", synthetic_botnav(16, 8, 41) + "pad");
  EXPECT_EQ(look()->maps.at("Good").area, 41);
  for (const test::KeptTimes how : test::KEPT_TIMES_CASES) {
    SCOPED_TRACE(test::kept_times_name(how));
    std::string before = synthetic_botnav(16, 8, 30);
    std::string after = synthetic_botnav(16, 8, 31);
    const std::size_t size = std::max(before.size(), after.size());
    before.resize(size, '\0');
    after.resize(size, '\0');
    const std::string name =
        std::string("Kept") + (how == test::KeptTimes::renamed_over ? "Renamed" : "InPlace");
    const std::filesystem::path file = root.write("maps/" + name + ".botnav", before);
    EXPECT_EQ(look()->maps.at(name).area, 30);
    test::replace_keeping_times(file, after, how);
    EXPECT_EQ(look()->maps.at(name).area, 31);
  }
}

// A read of a .botnav held until the test lets it go, on the look's thread.
struct HeldAreaRead {
  static inline std::promise<void>* reached = nullptr;
  static inline std::shared_future<void> release;
  static inline std::atomic<bool> held_once{false};
  static void note(const std::filesystem::path& path) {
    if (path.extension() != ".botnav" || held_once.exchange(true)) return;
    reached->set_value();
    (void)release.wait_for(std::chrono::seconds(20));
  }
};

// The first look of a large folder takes seconds: until it has read every
// area, the ballot already has the catalogue's part of it (each map's limits
// and the modes' playlists), with no area known.
TEST(MapSurveyTest, TheCatalogueStandsInBeforeTheFirstLookHasReadTheAreas) {
  const test::TempRoot root;
  const std::filesystem::path maps = root.path() / "maps";
  root.write("maps/retail_map_info.json",
             R"({"maps": {"Alpha": {"release": true, "max_players": 12, "invalid_modes": ["ctf"]}, )"
             R"("Beta": {"release": true}}, "playlists": {"tdm": {"maps": ["Beta"], "modes": ["tdm"]}}})");
  root.write("maps/Alpha.botnav", synthetic_botnav(16, 8, 40));
  root.write("maps/Beta.botnav", synthetic_botnav(16, 8, 20));
  std::promise<void> reached;
  std::promise<void> release;
  HeldAreaRead::reached = &reached;
  HeldAreaRead::release = release.get_future().share();
  HeldAreaRead::held_once = false;
  observe_versioned_reads(&HeldAreaRead::note);
  MapSurvey survey({"Alpha", "Beta"});
  EXPECT_TRUE(survey.facts()->maps.empty());
  survey.look(maps, 0.0);
  const bool held = reached.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (held) {
    const std::shared_ptr<const MapFacts> early = survey.facts();
    ASSERT_EQ(early->maps.size(), 2u);
    EXPECT_EQ(early->maps.at("Alpha").max_players, 12);
    EXPECT_THAT(early->maps.at("Alpha").invalid_modes, ElementsAre("ctf"));
    EXPECT_FALSE(early->maps.at("Alpha").area.has_value());
    ASSERT_TRUE(early->offered.contains("tdm"));
    EXPECT_THAT(early->offered.at("tdm"), ElementsAre("Beta"));
  }
  release.set_value();
  EXPECT_TRUE(held) << "the look never read a .botnav";
  EXPECT_TRUE(survey.settle(std::chrono::seconds(20)));
  observe_versioned_reads(nullptr);
  EXPECT_EQ(survey.facts()->maps.at("Alpha").area, 40);
  EXPECT_EQ(survey.facts()->maps.at("Beta").area, 20);
  EXPECT_EQ(survey.facts()->maps.at("Alpha").max_players, 12);
}

// The reads of files whose versions a cache keeps (the .botnav files and
// the catalogue) below a root, counted through the readers' hook: all of
// them, and those of the thread that made this object (the game loop of a
// server test).
class CountedReads {
 public:
  explicit CountedReads(const std::filesystem::path& root) {
    loop_ = std::this_thread::get_id();
    root_ = root.string();
    on_loop_ = 0;
    reset();
    observe_versioned_reads(&CountedReads::note);
  }
  ~CountedReads() { observe_versioned_reads(nullptr); }
  CountedReads(const CountedReads&) = delete;
  CountedReads& operator=(const CountedReads&) = delete;

  int on_loop() const { return on_loop_.load(); }
  int botnav() const { return botnav_.load(); }
  int catalogue() const { return catalogue_.load(); }
  void reset() {
    botnav_ = 0;
    catalogue_ = 0;
  }

 private:
  static void note(const std::filesystem::path& path) {
    if (!path.string().starts_with(root_)) return;
    if (std::this_thread::get_id() == loop_) ++on_loop_;
    ++(path.extension() == ".botnav" ? botnav_ : catalogue_);
  }
  static inline std::thread::id loop_;
  static inline std::string root_;
  static inline std::atomic<int> on_loop_{0};
  static inline std::atomic<int> botnav_{0};
  static inline std::atomic<int> catalogue_{0};
};

// Files whose change times lie an hour ahead of the clock they are held
// against: a file server's clock ahead of ours, or ours stepped back.
class FilesAheadOfTheClockTest : public MapVoteTest {
 protected:
  void SetUp() override {
    root.write("maps/A.botnav", synthetic_botnav(16, 8, 40));
    root.write("maps/C.botnav", synthetic_botnav(16, 8, 40));
    root.write("maps/D.botnav", synthetic_botnav(512, 512, 80000));
    root.write("maps/retail_map_info.json", R"({"maps": {"C": {"max_players": 4}}})");
    MapVoteTest::SetUp();
  }
  void TearDown() override {
    // No look may still ask the file clock once it is gone.
    EXPECT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
    MapVoteTest::TearDown();
  }
  void adjust(ServerConfig& config) override { config.map_vote_size_fit = true; }

  test::FileClockBehind file_clock{3600.0};
};

// No vote reads a file on the game loop: it ranks with what the last look
// found (D fits ten players, C is over its retail cap). The looks read the
// files again while their change times have not settled, which these never
// do; once a read a settling time after the first finds the same bytes,
// the files are trusted, and later looks read none.
TEST_F(FilesAheadOfTheClockTest, TheSecondVoteReadsNoNavigationCacheOnTheGameLoop) {
  for (int id = 1; id <= 10; ++id) add_player(id, "H" + std::to_string(id), id % 2 ? TEAM1 : TEAM2);
  ASSERT_TRUE(votes().survey().settle(std::chrono::seconds(20)));
  CountedReads reads(root.path());
  ASSERT_TRUE(votes().ensure_map_vote(clock.wall()));
  EXPECT_THAT(votes().candidates, ElementsAre("D", "A", "C"));
  votes().cancel();
  for (int look = 0; look < 2; ++look) {
    file_clock.advance(FILE_IDENTITY_SETTLED_NS / 2e9);
    reads.reset();
    look_at_maps();
    EXPECT_EQ(reads.botnav(), 3) << "look " << look;
    EXPECT_EQ(reads.catalogue(), 2) << "look " << look;
  }
  reads.reset();
  look_at_maps();
  EXPECT_EQ(reads.botnav(), 0) << "files read a settling time apart with the same bytes were not trusted";
  EXPECT_EQ(reads.catalogue(), 0);
  ASSERT_TRUE(votes().ensure_map_vote(clock.wall()));
  EXPECT_THAT(votes().candidates, ElementsAre("D", "A", "C"));
  EXPECT_EQ(reads.on_loop(), 0) << "a vote read files on the game loop";
}

class MapBallotTest : public MapVoteTest {
 protected:
  void adjust(ServerConfig& config) override { config.votekick_min_team_players = 0; }
};

TEST_F(MapBallotTest, NobodyVotesAndTheFirstCandidateWinsAfterTenSeconds) {
  FakeClient& ann = in_game_client(TEAM1, "Ann-1");
  in_game_client(TEAM2, "Bob-2");
  EXPECT_TRUE(votes().ensure_map_vote(clock.wall()));
  EXPECT_FALSE(votes().ensure_map_vote(clock.wall())) << "opens once";
  EXPECT_THAT(votes().candidates, ElementsAre("C", "D", "A"));
  const auto opened = ann.all<protocol::GenericVoteMessage>();
  ASSERT_EQ(opened.size(), 1U);
  EXPECT_EQ(opened[0].player_id, 255);
  EXPECT_EQ(opened[0].title, "('VOTE_MAP_TITLE', ())");
  EXPECT_EQ(opened[0].description, "('VOTE_MAP_DESCRIPTION', ())");
  ASSERT_EQ(opened[0].candidates.size(), 3U);
  EXPECT_EQ(opened[0].candidates[0].name, "('C', ())");

  clock.advance(9.5);
  votes().tick();
  EXPECT_TRUE(votes().active);
  EXPECT_TRUE(votes().map_result_pending());
  clock.advance(0.5);
  votes().tick();
  EXPECT_FALSE(votes().active);
  EXPECT_EQ(votes().next_map, "C");
  const auto messages = ann.all<protocol::LocalisedMessage>();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().string_id, "MAP_VOTED_MESSAGE");
  EXPECT_THAT(messages.back().parameters, ElementsAre("C"));
  EXPECT_EQ(ann.all<protocol::GenericVoteMessage>().back().title, "('MAP_VOTED_MESSAGE', ('C',))");
  EXPECT_FALSE(votes().ensure_map_vote(clock.wall())) << "a chosen map is kept";
  EXPECT_EQ(votes().consume_next_map(), "C");
  EXPECT_EQ(votes().consume_next_map(), std::nullopt);
}

TEST_F(MapBallotTest, ATieGoesToTheEarlierCandidateOnceEveryoneVoted) {
  std::vector<FakeClient*> four;
  for (int i = 0; i < 4; ++i)
    four.push_back(&in_game_client(i % 2 ? TEAM2 : TEAM1, "V-" + std::to_string(i)));
  ASSERT_TRUE(votes().ensure_map_vote(clock.wall()));
  vote(*four[0], "('D', ())");
  vote(*four[1], "('D', ())");
  vote(*four[2], "('C', ())");
  EXPECT_TRUE(votes().active);
  vote(*four[3], "('C', ())");
  EXPECT_FALSE(votes().active);
  EXPECT_EQ(votes().next_map, "C");
}

TEST_F(MapBallotTest, TheEndSequenceStopsWaitingAtTheBallotsOwnDeadline) {
  in_game_client(TEAM1, "Ann-1");
  ASSERT_TRUE(votes().ensure_map_vote(clock.wall()));
  EXPECT_TRUE(votes().map_result_pending());
  clock.advance(10.0);  // no tick ran
  EXPECT_FALSE(votes().map_result_pending());
  EXPECT_EQ(votes().next_map, "C");
}

TEST_F(MapBallotTest, AKickBallotOpenAtRoundEndFailsAndTheMapBallotOpens) {
  FakeClient& ann = in_game_client(TEAM1, "Ann-1");
  FakeClient& bob = in_game_client(TEAM2, "Bob-2");
  ASSERT_TRUE(votes().start_kick(*ann.connection->player, *bob.connection->player, KICK_ABUSE, clock.wall()));
  EXPECT_TRUE(votes().ensure_round_end_map_vote(clock.wall()));
  EXPECT_EQ(votes().kind, "map");
  const auto packets = bob.all<protocol::GenericVoteMessage>();
  ASSERT_EQ(packets.size(), 3U);
  EXPECT_EQ(packets[1].message_type, VOTE_CLOSED);
  EXPECT_EQ(packets[1].title, "('VOTE_KICK_UNSUCCESSFUL', ('Ann-1', 'Bob-2'))");
  EXPECT_EQ(packets[2].message_type, VOTE_START);
  EXPECT_TRUE(bob.link.disconnects.empty());
  // An open map ballot is left running; a kick cannot open meanwhile.
  EXPECT_FALSE(votes().ensure_round_end_map_vote(clock.wall()));
  EXPECT_FALSE(
      votes().start_kick(*ann.connection->player, *bob.connection->player, KICK_ABUSE, clock.wall()));
  // A transition closes it without a choice.
  votes().cancel();
  EXPECT_FALSE(votes().active);
  EXPECT_EQ(votes().next_map, std::nullopt);
  EXPECT_EQ(bob.all<protocol::GenericVoteMessage>().back().title, "('VOTE_MAP_TITLE', ())");
}

TEST_F(MapBallotTest, ProposedCandidatesAreNormalisedAgainstTheCatalogue) {
  EXPECT_FALSE(votes().start_map_vote({"", "../A", "nope"}, clock.wall()));
  EXPECT_TRUE(votes().start_map_vote({" d.VXL ", "D", "a", "c", "b"}, clock.wall()));
  EXPECT_THAT(votes().candidates, ElementsAre("D", "A", "C"));
}

}  // namespace
}  // namespace tf::test
