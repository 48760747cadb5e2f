/*
 * Checks how players are scored for suspicion and how the results reach a report file. The scoring
 * tests fill a player's stats directly, call analyze_player and compare reasons, texts and scores.
 * The tests of anticheat_report_run pass in the time themselves: the first run only opens the
 * tracks and starts the interval, and later runs archive departed players and pass lines for
 * flagged ones to a writer thread. A test therefore has to call wait_for_write before it looks at
 * the file. Most SuspicionReportFile tests call write_report_lines directly, without a server.
 */
#include "combat/anticheat_report.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "combat/anticheat.h"
#include "combat/profile_stats.h"
#include "combat/shot_stats_state.h"
#include "player/player_fixture.h"
#include "runtime/paths.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

using test::LogCapture;
using test::PlayerServerFixture;

// Replaces the player's whole stats object, so values under other indexes must be set after this
// call. Index 1 holds the kills and index 3 the headshot kills; the count is the first number of
// each pair.
void give_kills(Player& player, long long kills, long long headshots) {
  player.profile_stats = std::make_unique<ProfileStats>();
  player.profile_stats->values[1] = {kills, 0};
  player.profile_stats->values[3] = {headshots, 0};
}

// Binary mode keeps line ends exactly as written. A file that cannot be opened gives an empty
// string, not an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The check needs 30 hitscan kills and a headshot ratio above 60%. The score is the ratio over
// that limit, rounded to two decimals: 19 / 30 = 0.633, and 0.633 / 0.6 = 1.0556, which becomes
// 1.06.
TEST(SuspicionReport, HeadshotKillsNeedThirtyKillsAndScoreTheRatio) {
  PlayerServerFixture fx;
  Player& below = fx.add_human(1, "Below");
  give_kills(below, 29, 29);
  Player& above = fx.add_human(2, "Above");
  give_kills(above, 30, 19);
  // Melee and explosive kills leave the hitscan count.
  Player& blaster = fx.add_human(3, "Blaster");
  give_kills(blaster, 40, 19);
  // The kills under 4 and 91 are taken off the total: 40 - 5 - 5 = 30, which leaves the same 19 of
  // 30 as the player above.
  blaster.profile_stats->values[4] = {5, 0};
  blaster.profile_stats->values[91] = {5, 0};

  // A human with nothing to report still gets a report, only with no reasons in it. Here all 29
  // kills are headshots, and the missing thirtieth alone keeps the list empty.
  EXPECT_TRUE(analyze_player(*fx.server, below)->reasons.empty());
  const SuspicionReport report = *analyze_player(*fx.server, above);
  ASSERT_EQ(report.reasons.size(), 1U);
  EXPECT_EQ(report.reasons[0].check, "headshot_kills");
  EXPECT_EQ(report.reasons[0].detail, "19/30 hitscan kills are headshots (63% > 60%)");
  EXPECT_DOUBLE_EQ(report.reasons[0].score, 1.06);
  EXPECT_DOUBLE_EQ(report.score, 1.06);
  EXPECT_TRUE(report.flagged);
  EXPECT_EQ(analyze_player(*fx.server, blaster)->reasons.at(0).detail,
            "19/30 hitscan kills are headshots (63% > 60%)");
  EXPECT_EQ(raw_stats(above).hitscan_kills, 30);

  // Players 2 and 3 tie at 1.06, so the id decides. Player 1 has no reason but is still listed.
  const std::vector<SuspicionReport> all = analyze_all(*fx.server);
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].player_id, 2);  // highest first, then by id
  EXPECT_EQ(all[1].player_id, 3);
  EXPECT_EQ(all[2].player_id, 1);
}

TEST(SuspicionReport, BotsAreLeftOut) {
  PlayerServerFixture fx;
  Player& bot = fx.add_human(1, "Bot");
  bot.is_bot = true;
  give_kills(bot, 30, 30);
  // 30 headshots in 30 kills would flag a human. A bot gets no report at all, which is not the
  // same as a report without reasons.
  EXPECT_FALSE(analyze_player(*fx.server, bot).has_value());
  EXPECT_TRUE(analyze_all(*fx.server).empty());
}

// The excess is capped at 3 before the weight is applied. Ten snaps in 20 engaged shots give an
// excess of 5, cut to 3; with a weight of 2 the score is 6.0 instead of 10.0.
TEST(SuspicionReport, ExcessIsClampedToThreeTimesTheWeight) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(1, "Snappy");
  AnticheatAim& aim = player.anticheat_aim.emplace();
  aim.engaged = 20;
  aim.snaps = 10;  // ratio 0.5: excess 5
  // The detail quotes only the last two examples, so this oldest one must be absent from the text
  // below.
  aim.snap_examples.push_back({30.0, 2, 0.1, 12.5, 4});
  aim.snap_examples.push_back({25.5, 1, 0.2, 8.0, 5});
  aim.snap_examples.push_back({40.0, 2, 0.05, 20.0, 6});
  const SuspicionReport report = *analyze_player(*fx.server, player);
  ASSERT_EQ(report.reasons.size(), 1U);
  EXPECT_DOUBLE_EQ(report.reasons[0].score, 6.0);
  EXPECT_EQ(
      report.reasons[0].detail,
      "10 snap-to-head shots of 20 engaged (50%); e.g. [{'deg': 25.5, 'frames': 1, 'head_err_deg': 0.2, "
      "'dist': 8.0, 'target': 5}, {'deg': 40.0, 'frames': 2, 'head_err_deg': 0.05, 'dist': 20.0, 'target': "
      "6}]");
}

TEST(SuspicionReport, ReactionAndPelletSeedChecks) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(1, "Quick");
  AnticheatAim& aim = player.anticheat_aim.emplace();
  for (int i = 0; i < 15; ++i) aim.acquisition_ms.push_back(45.0);
  AnticheatStats& stats = player.anticheat_stats.emplace();
  stats.pellet_seeds[7] = 20;
  stats.pellet_seeds[3] = 20;  // equal counts: the lower seed is reported
  // These 24 seeds bring the total to 20 + 20 + 24 = 64 shots, so seed 3 has 20 / 64 = 31.25%,
  // shown as 31%.
  for (int seed = 10; seed < 34; ++seed) stats.pellet_seeds[seed] = 1;
  const SuspicionReport report = *analyze_player(*fx.server, player);
  ASSERT_EQ(report.reasons.size(), 2U);
  EXPECT_EQ(report.reasons[0].check, "reaction");
  EXPECT_EQ(report.reasons[0].detail, "median target acquisition 45 ms over 15 engagements (< 90 ms)");
  EXPECT_DOUBLE_EQ(report.reasons[0].score, 3.0);
  EXPECT_EQ(report.reasons[1].check, "pellet_seed");
  EXPECT_EQ(report.reasons[1].detail, "seed 3 used 20/64 shotgun shots (31%; uniform ~0.4%)");
  EXPECT_DOUBLE_EQ(report.reasons[1].score, 2.34);
  EXPECT_EQ(raw_stats(player).aim.acquisition_median_ms, 45.0);
}

TEST(SuspicionReport, AccuracyNeedsTwentyOthersAndAMargin) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(1, "Sharp");
  AnticheatStats& stats = player.anticheat_stats.emplace();
  stats.weapons[6] = {100, 90, 10};
  AnticheatReportState& state = anticheat_report_state(*fx.server);
  // Each entry has its own key and none is this player's, so 19 others count. That is one too few,
  // and even 90% against 30% gives no reason.
  for (int i = 0; i < 19; ++i) state.archive.push_back({"player:" + std::to_string(100 + i) + ":x", 6, 0.3});
  EXPECT_TRUE(analyze_player(*fx.server, player)->reasons.empty());

  // The twentieth entry turns the check on. All samples are 0.3, so the median and the 99th
  // percentile are both 30%, and the score is 0.9 / 0.3 = 3.0.
  state.archive.push_back({"player:200:x", 6, 0.3});
  const SuspicionReport report = *analyze_player(*fx.server, player);
  ASSERT_EQ(report.reasons.size(), 1U);
  EXPECT_EQ(report.reasons[0].check, "accuracy:6");
  EXPECT_EQ(report.reasons[0].detail, "tool 6 accuracy 90% over 100 shots > p99 30% (median 30%, n=20)");
  EXPECT_DOUBLE_EQ(report.reasons[0].score, 3.0);
}

// The input need not be sorted. The rank is pct / 100 * (n - 1), and its fraction blends the two
// neighbours: {0, 10} at 99 has rank 0.99 and gives 9.9, four values at 50 have rank 1.5 and give
// 2.5. Percentages outside 0 to 100 are clamped.
TEST(SuspicionReport, PercentileInterpolates) {
  struct Case {
    std::vector<double> values;
    double pct;
    double expected;
  };
  const std::vector<Case> cases = {
      {{5.0}, 99.0, 5.0},       {{1.0, 2.0, 3.0, 4.0}, 50.0, 2.5}, {{4.0, 1.0, 3.0, 2.0}, 100.0, 4.0},
      {{1.0, 2.0}, 150.0, 2.0}, {{1.0, 2.0, 3.0}, -5.0, 1.0},      {{0.0, 10.0}, 99.0, 9.9},
  };
  for (const Case& c : cases) EXPECT_NEAR(report_percentile(c.values, c.pct), c.expected, 1e-9);
  // An empty list gives NaN, which is unequal even to itself, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(report_percentile({}, 50.0)));
}

TEST(SuspicionReport, SustainedViolationsCountFromTheTrack) {
  PlayerServerFixture fx;
  Player& player = fx.add_human(1, "Drifter");
  const double start = fx.clock.monotonic();
  // Opens the player's track. The counters are raised afterwards, so the whole increase falls
  // inside the tracked time.
  anticheat_report_run(*fx.server, start);
  anticheat::counters(player)["shot_origin_drift"] = 10;
  // Enforced and log-only counts are added up: 10 + 20 = 30, and over 300 seconds that makes 6.0
  // per minute.
  anticheat::counters(player)["shot_origin_drift:observed"] = 20;
  EXPECT_TRUE(analyze_player(*fx.server, player, start + 240.0)->reasons.empty());  // 4 minutes: too soon
  const SuspicionReport report = *analyze_player(*fx.server, player, start + 300.0);
  ASSERT_EQ(report.reasons.size(), 1U);
  EXPECT_EQ(report.reasons[0].check, "sustained:shot_origin_drift");
  EXPECT_EQ(report.reasons[0].detail, "30 shot_origin_drift in 5.0 min (6.0/min)");
  EXPECT_DOUBLE_EQ(report.reasons[0].score, 1.0);
}

TEST(SuspicionReport, ReconnectKeepsTheTrackAndIgnoresItsOwnArchive) {
  PlayerServerFixture fx;
  Player& first = fx.add_human(1, "Ace");
  first.anticheat_stats.emplace().weapons[6] = {100, 50, 5};
  const double start = fx.clock.monotonic();
  anticheat_report_run(*fx.server, start);
  AnticheatReportState& state = anticheat_report_state(*fx.server);
  ASSERT_EQ(state.tracks.size(), 1U);
  // The test transport has no address, so the key falls back to the id.
  EXPECT_EQ(state.tracks.begin()->first, "player:1:Ace");

  // The next run notices that the player is gone, drops the track and archives the accuracy of
  // tool 6, 50 hits in 100 shots. The reference first is not used after this point.
  fx.server->players.erase(1);
  anticheat_report_run(*fx.server, start + 1.0);
  EXPECT_TRUE(state.tracks.empty());
  ASSERT_EQ(state.archive.size(), 1U);
  EXPECT_EQ(population_accuracies(*fx.server)[6].size(), 1U);  // a departed player still counts

  // The rejoined player has the same key but empty stats, so a sample for tool 6 could come only
  // from the archive. It is left out while its owner is online.
  fx.add_human(1, "Ace").anticheat_stats.emplace();
  anticheat_report_run(*fx.server, start + 2.0);
  // The track begins anew: first_seen is the time of this run, not that of the first stay.
  EXPECT_DOUBLE_EQ(state.tracks.at("player:1:Ace").first_seen, start + 2.0);
  EXPECT_TRUE(population_accuracies(*fx.server)[6].empty());
}

TEST(SuspicionReport, TickWritesFlaggedPlayersOncePerInterval) {
  ServerConfig config;
  config.anticheat.summary_interval_seconds = 0.5;  // acts as one second
  PlayerServerFixture fx(config);
  const std::filesystem::path path = fx.root.path() / "logs" / "ac" / "anticheat.jsonl";
  // Set on the server's own config, because the temporary root exists only once the fixture is
  // built.
  fx.server->config.anticheat.report_path = path.string();
  Player& player = fx.add_human(2, "Zoë");
  give_kills(player, 30, 19);
  fx.add_human(3, "Calm");
  LogCapture capture;
  const double start = fx.clock.monotonic();
  EXPECT_TRUE(anticheat_report_run(*fx.server, start).empty());  // the first summary comes one interval later
  EXPECT_TRUE(anticheat_report_run(*fx.server, start + 0.9).empty());
  const std::vector<SuspicionReport> flagged = anticheat_report_run(*fx.server, start + 1.0);
  ASSERT_EQ(flagged.size(), 1U);
  EXPECT_EQ(flagged[0].player_id, 2);
  // Another thread writes the line, so reading the file earlier could find it missing or
  // incomplete.
  ASSERT_TRUE(anticheat_report_state(*fx.server).wait_for_write(30));

  bool logged = false;
  for (const LogRecord& record : capture.records()) {
    logged = logged ||
             record.message ==
                 "anticheat suspect player=2 name='Zoë' score=1.06 reasons=headshot_kills: 19/30 hitscan "
                 "kills are headshots (63% > 60%)";
  }
  EXPECT_TRUE(logged);
  const std::string text = read_text(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  // rfind from position 0 can match only at the start, which makes this a prefix test. The keys in
  // the checked fragments are in alphabetical order, so a renamed or added key can break a
  // fragment.
  EXPECT_EQ(text.rfind("{\"flagged\": true, \"key\": \"player:2:Zo\\u00eb\", \"map\": ", 0), 0U) << text;
  EXPECT_NE(text.find("\"name\": \"Zo\\u00eb\", \"player_id\": 2, \"port\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"reasons\": [{\"check\": \"headshot_kills\", \"detail\": \"19/30 hitscan kills are "
                      "headshots (63% > 60%)\", \"score\": 1.06}], \"score\": 1.06, "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"headshot_kills\": 19, \"headshots\": 0, \"hits\": 0, \"hitscan_kills\": 30"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"ts\": \"2026-"), std::string::npos) << text;

  // The next summary waits a full interval.
  EXPECT_TRUE(anticheat_report_run(*fx.server, start + 1.5).empty());
  EXPECT_EQ(anticheat_report_run(*fx.server, start + 2.0).size(), 1U);
}

TEST(SuspicionReport, UnwritableFileLosesTheBatchOnlyAndIsSaidOncePerCause) {
  PlayerServerFixture fx;
  const std::filesystem::path blocker = fx.root.path() / "blocker";
  // A regular file stands where the report's folder should be, so the file cannot be created. The
  // run still returns its flagged player, because the write fails later, on the writer's side.
  std::ofstream(blocker) << "x";
  fx.server->config.anticheat.report_path = (blocker / "anticheat.jsonl").string();
  give_kills(fx.add_human(1, "Ace"), 30, 30);
  LogCapture capture;
  const double start = fx.clock.monotonic();
  anticheat_report_run(*fx.server, start);
  EXPECT_EQ(anticheat_report_run(*fx.server, start + 60.0).size(), 1U);
  ASSERT_TRUE(anticheat_report_state(*fx.server).wait_for_write(30));
  // Matches only the start of the message, up to the path, and each comparison adds 0 or 1. The
  // records are read again at each call, so the result is a running total.
  auto warnings = [&] {
    int count = 0;
    for (const LogRecord& record : capture.records())
      count += record.message.rfind(
                   "anticheat report: cannot write " + (blocker / "anticheat.jsonl").string(), 0) == 0;
    return count;
  };
  EXPECT_EQ(warnings(), 1);
  // The same cause at the next batch is not said again; once a batch has
  // gone through, the cause coming back is.
  ASSERT_EQ(anticheat_report_run(*fx.server, start + 120.0).size(), 1U);
  ASSERT_TRUE(anticheat_report_state(*fx.server).wait_for_write(30));
  EXPECT_EQ(warnings(), 1);
  // A real folder lets the batch at 180 seconds through. Putting the regular file back then brings
  // the same cause up again for the batch at 240.
  std::filesystem::remove(blocker);
  std::filesystem::create_directory(blocker);
  ASSERT_EQ(anticheat_report_run(*fx.server, start + 180.0).size(), 1U);
  ASSERT_TRUE(anticheat_report_state(*fx.server).wait_for_write(30));
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker / "anticheat.jsonl"));
  std::filesystem::remove_all(blocker);
  std::ofstream(blocker) << "x";
  ASSERT_EQ(anticheat_report_run(*fx.server, start + 240.0).size(), 1U);
  ASSERT_TRUE(anticheat_report_state(*fx.server).wait_for_write(30));
  EXPECT_EQ(warnings(), 2);
}

TEST(SuspicionReport, ASummaryNeverWaitsForAHeldWriteAndItsLinesFollowInOrder) {
  PlayerServerFixture fx;
  const std::filesystem::path path = fx.root.path() / "anticheat.jsonl";
  fx.server->config.anticheat.report_path = path.string();
  give_kills(fx.add_human(1, "Ace"), 30, 30);
  AnticheatReportState& state = anticheat_report_state(*fx.server);
  std::promise<void> release;
  // The shared_future here and the shared_ptr below keep the writer lambda copyable; a plain
  // future or promise can only be moved.
  std::shared_future<void> held = release.get_future().share();
  // Set by the writer thread as it takes the first batch: the thread may
  // start long after the run that handed the batch over has returned.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> first_batch_taken = entered->get_future();
  std::atomic<int> batches{0};
  state.writer = [held, entered, &batches](const std::filesystem::path& file, const std::string& lines,
                                           long long max_bytes, int backups) {
    // Only the first call signals and blocks. A second set_value on the same promise would throw.
    if (batches++ == 0) {
      entered->set_value();
      held.wait();  // a disk that hangs on the first batch
    }
    write_report_lines(file, lines, max_bytes, backups);
  };
  const double start = fx.clock.monotonic();
  anticheat_report_run(*fx.server, start);
  ASSERT_EQ(anticheat_report_run(*fx.server, start + 60.0).size(), 1U);
  // Two more summaries come due while the first batch is held.
  std::future<std::size_t> later = std::async(std::launch::async, [&] {
    return anticheat_report_run(*fx.server, start + 120.0).size() +
           anticheat_report_run(*fx.server, start + 180.0).size();
  });
  // Both waits are bounded and their results only stored. They are checked after the release, so a
  // summary that did block can still finish and later.get() can return.
  const bool returned = later.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool taken = first_batch_taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(taken) << "the writer never took the first batch";
  EXPECT_EQ(batches.load(), 1) << "nothing else was written while the first batch was held";
  release.set_value();
  EXPECT_TRUE(returned) << "a summary waited for the held write";
  EXPECT_EQ(later.get(), 2U);
  ASSERT_TRUE(state.wait_for_write(30));
  // The end of a write does not send the queued lines by itself, so the file has just the first
  // line until another run comes.
  EXPECT_EQ(test::lines_of(read_text(path)).size(), 1U);
  // The next run hands the queued lines over as one batch.
  anticheat_report_run(*fx.server, start + 181.0);
  ASSERT_TRUE(state.wait_for_write(30));
  EXPECT_EQ(batches.load(), 2);
  EXPECT_EQ(test::lines_of(read_text(path)).size(), 3U);
  EXPECT_EQ(state.dropped_batches, 0);
}

// The size is checked before the write, so a batch stays whole and the file may end above the
// limit. With a limit of 10, the 11 bytes of the first batch make the next call rotate, while a
// file of 2 bytes is appended to.
TEST(SuspicionReportFile, RotatesAtTheLimit) {
  test::TempRoot root;
  const std::filesystem::path path = root.path() / "r.jsonl";
  auto name = [&](const std::string& suffix) { return std::filesystem::path(path.string() + suffix); };
  write_report_lines(path, "aaaaaaaaaa\n", 10, 2);
  write_report_lines(path, "b\n", 10, 2);  // full: rotated first
  EXPECT_EQ(read_text(path), "b\n");
  EXPECT_EQ(read_text(name(".1")), "aaaaaaaaaa\n");
  write_report_lines(path, "cccccccccc\n", 10, 2);  // below the limit: appended
  // The file now holds 2 + 11 = 13 bytes, so .1 moves to .2 and the live file to .1 before d is
  // written.
  write_report_lines(path, "d\n", 10, 2);
  EXPECT_EQ(read_text(path), "d\n");
  EXPECT_EQ(read_text(name(".1")), "b\ncccccccccc\n");
  EXPECT_EQ(read_text(name(".2")), "aaaaaaaaaa\n");
  write_report_lines(path, "eeeeeeeeee\n", 10, 2);
  write_report_lines(path, "f\n", 10, 2);  // the oldest backup is overwritten
  EXPECT_EQ(read_text(name(".2")), "b\ncccccccccc\n");
  EXPECT_FALSE(std::filesystem::exists(name(".3")));

  // Without backups the full file restarts with the new batch.
  const std::filesystem::path lone = root.path() / "lone.jsonl";
  write_report_lines(lone, "aaaaaaaaaa\n", 10, 0);
  write_report_lines(lone, "b\n", 10, 0);
  EXPECT_EQ(read_text(lone), "b\n");
  EXPECT_FALSE(std::filesystem::exists(lone.string() + ".1"));
  EXPECT_FALSE(std::filesystem::exists(lone.string() + ".tmp"));
}

// A folder an operator made at a backup's name stays where it is, and no
// batch is lost for it: the report takes the batch past its limit when
// its first backup is not its own, and a later backup in the way lets the
// one before it be replaced.
TEST(SuspicionReportFile, ARotationMovesOnlyTheReportsOwnFiles) {
  struct Case {
    const char* folder;
    std::string live;
    std::string first_backup;  // empty: none
  };
  // With a folder at .1 nothing can move and all four batches stay in the report. With one at .2,
  // the b batch still moves the first batch to .1; the d batch then replaces .1 with b and the c
  // line, and the first batch is gone.
  const Case cases[] = {{".1", "aaaaaaaaaa\nb\ncccccccccc\nd\n", ""}, {".2", "d\n", "b\ncccccccccc\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    test::TempRoot root;
    const std::filesystem::path path = root.path() / "r.jsonl";
    auto name = [&](const std::string& suffix) { return std::filesystem::path(path.string() + suffix); };
    const std::filesystem::path kept =
        root.write("r.jsonl" + std::string(c.folder) + "/notes", "the operator's");
    for (const char* batch : {"aaaaaaaaaa\n", "b\n", "cccccccccc\n", "d\n"})
      EXPECT_NO_THROW(write_report_lines(path, batch, 10, 2));
    EXPECT_EQ(read_text(kept), "the operator's");
    EXPECT_EQ(read_text(path), c.live);
    if (c.first_backup.empty()) {
      // The folder itself occupies .1, so a wrong move would show as a .2.
      EXPECT_FALSE(std::filesystem::exists(name(".2")));
    } else {
      EXPECT_EQ(read_text(name(".1")), c.first_backup);
    }
  }
}

// What an operator may put at the report or at the temporary of a full
// report without backups: the write never waits on it, appends only to a
// regular file (through the operator's link too, which is written through,
// never rotated nor replaced; never through a link of another user's), and
// says what is in the way. At the temporary, the writer's own name, what
// is there is made anew, or (a folder) named.
TEST(SuspicionReportFile, EveryPathTheReportTouchesTakesOnlyWhatIsItsOwn) {
  const test::TempRoot outside;
  const std::filesystem::path canary = outside / "canary.txt";
  struct Case {
    const char* name;
    bool at_temporary;
    int backups;
  };
  const Case cases[] = {{"the report, rotated", false, 2},
                        {"the report, replaced", false, 0},
                        {"the temporary of a report replaced", true, 0}};
  std::vector<test::Plant> plants(std::begin(test::PLANTS), std::end(test::PLANTS));
  // Added to the same list, though its expected result differs: here the write succeeds through
  // the link.
  plants.push_back(test::Plant::operator_link);
  for (const Case& c : cases) {
    for (const test::Plant plant : plants) {
      SCOPED_TRACE(std::string(c.name) + ", " + test::plant_name(plant));
      const test::TempRoot root;
      const std::filesystem::path path = root / "logs/r.jsonl";
      // Full: the canary a link leads to holds more than the limit too.
      if (c.at_temporary) root.write("logs/r.jsonl", "aaaaaaaaaa\n");
      const std::filesystem::path planted = c.at_temporary ? root / "logs/r.jsonl.tmp" : path;
      // Written anew for each plant, since a pass with the operator's link may have appended to
      // it.
      outside.write("canary.txt", test::CANARY_TEXT);
      if (!test::plant_at(planted, plant, canary)) continue;
      std::string failure;
      // A write that waits on the planted thing would hang the test, so it gets 10 seconds. The
      // exception is kept as text, to be compared below.
      ASSERT_TRUE(test::ends_within(10.0,
                                    [&] {
                                      try {
                                        write_report_lines(path, "b\n", 10, c.backups);
                                      } catch (const std::exception& error) {
                                        failure = error.what();
                                      }
                                    },
                                    {planted}));
      // symlink_status looks at the name itself without following a link, so even a link that
      // leads nowhere counts as existing.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + ".1")));
      const std::string refusal = plant == test::Plant::link_to_canary
                                      ? "a symbolic link of another user's, not followed"
                                      : std::string(test::plant_kind(plant)) + ", not a regular file";
      if (c.at_temporary) {
        EXPECT_EQ(read_text(canary), test::CANARY_TEXT);
        // A folder stops the replacement, and the full report must then keep its old content.
        // Other plants give way to the writer's own file, which has become the report by the end.
        if (plant == test::Plant::folder) {
          EXPECT_EQ(failure, planted.string() + " is a folder, not a regular file");
          EXPECT_TRUE(std::filesystem::is_directory(planted));
          EXPECT_EQ(read_text(path), "aaaaaaaaaa\n");
        } else {
          EXPECT_EQ(failure, "");
          EXPECT_EQ(read_text(path), "b\n");
          EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(planted)));
        }
        continue;
      }
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + ".tmp")));
      if (plant == test::Plant::operator_link) {
        EXPECT_EQ(failure, "");
        EXPECT_EQ(std::filesystem::read_symlink(path), canary) << "the link was moved";
        EXPECT_EQ(read_text(canary), std::string(test::CANARY_TEXT) + "b\n");
        continue;
      }
      // For the remaining plants the write refuses, names the path and what is there, and leaves
      // the plant as it was.
      EXPECT_EQ(failure, path.string() + " is " + refusal);
      std::string why;
      EXPECT_TRUE(test::plant_untouched(planted, plant, canary, &why)) << why;
    }
  }
}

// The default report path is relative; apply_runtime_paths puts it under the root, so it does not
// depend on the working directory.
TEST(SuspicionReportFile, RelativePathIsAnchoredToTheRoot) {
  test::TempRoot root;
  const RuntimePaths paths = RuntimePaths::from_root(root.path());
  const ServerConfig config = apply_runtime_paths(ServerConfig{}, paths);
  EXPECT_EQ(std::filesystem::path(config.anticheat.report_path), paths.root / "logs" / "anticheat.jsonl");
}

}  // namespace
}  // namespace tf
