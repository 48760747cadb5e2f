// The round-result outbox on SQLite: duplicates, reused ids, the partition
// bound, the size bound, delivery order, refused events, and the mirror.

#include "discovery/result_outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/planted_paths.h"

namespace tf {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson outbox_event(const std::string& id, const std::string& server = "127.0.0.1:27015",
                   const std::string& name = "Player") {
  ojson event;
  event["event_id"] = id;
  event["server_id"] = server;
  event["recorded_at"] = "2026-01-01T00:00:00+00:00";
  event["players"] = ojson::array({{{"steamid", "1"}, {"name", name}}});
  return event;
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ResultOutboxError& error) {
    return error.what();
  }
  return "";
}

std::vector<std::string> ids_of(const std::vector<OutboxEvent>& events) {
  std::vector<std::string> out;
  for (const OutboxEvent& event : events) out.push_back(event.event_id);
  return out;
}

class ResultOutboxTest : public ::testing::Test {
 protected:
  test::TempRoot root;
  fs::path database = root / "state/round-results.sqlite3";
};

TEST_F(ResultOutboxTest, DuplicatesReusedIdsAndOrder) {
  ResultOutbox outbox(database, std::nullopt);
  outbox.put_many({outbox_event("round_b")});
  outbox.put_many({outbox_event("round_b")});
  outbox.put_many({outbox_event("round_a"), outbox_event("round_c"), outbox_event("round_x", "10.0.0.1:1")});
  EXPECT_EQ(ids_of(outbox.pending("127.0.0.1:27015")), (std::vector<std::string>{"round_b", "round_a", "round_c"}));
  EXPECT_EQ(ids_of(outbox.pending("127.0.0.1:27015", 2)), (std::vector<std::string>{"round_b", "round_a"}));
  EXPECT_EQ(outbox.pending("127.0.0.1:27015")[0].decoded(), outbox_event("round_b"));

  // A reused id fails its whole batch.
  EXPECT_EQ(error_of([&] { outbox.put_many({outbox_event("round_d"), outbox_event("round_a", "127.0.0.1:27015", "Other")}); }),
            "round result ID was reused with a different payload");
  EXPECT_EQ(outbox.pending("127.0.0.1:27015").size(), 3U);

  outbox.acknowledge("round_a");
  outbox.acknowledge("round_never");
  EXPECT_EQ(ids_of(outbox.pending("127.0.0.1:27015")), (std::vector<std::string>{"round_b", "round_c"}));

  outbox.set_aside("round_b", 400);
  EXPECT_EQ(ids_of(outbox.pending("127.0.0.1:27015")), (std::vector<std::string>{"round_c"}));
  EXPECT_EQ(outbox.refused("127.0.0.1:27015"), (std::vector<std::string>{"round_b"}));
}

TEST_F(ResultOutboxTest, FullPartitionRefusesOnlyItsServer) {
  ResultOutbox outbox(database, std::nullopt);
  std::vector<ojson> batch;
  for (int i = 0; i < OUTBOX_MAX_EVENTS; ++i) batch.push_back(outbox_event("round_" + std::to_string(i)));
  outbox.put_many(batch);
  EXPECT_EQ(error_of([&] { outbox.put_many({outbox_event("round_other", "10.0.0.1:1"), outbox_event("round_full")}); }),
            "round result outbox is full; restore master connectivity");
  EXPECT_TRUE(outbox.pending("10.0.0.1:1").empty());
  outbox.put_many({outbox_event("round_other", "10.0.0.1:1")});
  EXPECT_EQ(outbox.pending("10.0.0.1:1").size(), 1U);
  // An identical event already stored is still welcome.
  outbox.put_many({outbox_event("round_0")});
}

TEST_F(ResultOutboxTest, SizeBoundIsExact) {
  ResultOutbox outbox(database, std::nullopt);
  const std::size_t base = outbox_payload_text(outbox_event("round_big", "s:1", "")).size();
  const std::string fits(OUTBOX_MAX_EVENT_BYTES - base, 'x');
  outbox.put_many({outbox_event("round_big", "s:1", fits)});
  EXPECT_EQ(outbox.pending("s:1")[0].payload.size(), OUTBOX_MAX_EVENT_BYTES);
  EXPECT_EQ(error_of([&] { outbox.put_many({outbox_event("round_bigger", "s:1", fits + "x")}); }),
            "round result exceeds the outbox event size limit");
  // Characters outside ASCII are escaped, so they count as their escapes.
  outbox.put_many({outbox_event("round_text", "s:1", "\xC3\xA9")});
  EXPECT_NE(outbox.pending("s:1")[1].payload.find("\\u00e9"), std::string::npos);
}

TEST_F(ResultOutboxTest, MirrorFilesAreWrittenAtomicallyAndGuarded) {
  const fs::path mirror = root / "mirror";
  ResultOutbox outbox(database, mirror);
  outbox.put_many({outbox_event("round_m")});
  EXPECT_EQ(test::read_file(mirror / "round_m.json"), outbox_payload_text(outbox_event("round_m")));
  // A stored duplicate rewrites its file.
  fs::remove(mirror / "round_m.json");
  outbox.put_many({outbox_event("round_m")});
  EXPECT_TRUE(fs::exists(mirror / "round_m.json"));

  for (const std::string id : {"round/x", "round.x", ""}) {
    EXPECT_EQ(error_of([&] { outbox.put_many({outbox_event(id)}); }), "invalid mirrored result identifier") << id;
  }
  fs::create_symlink(root / "elsewhere.json", mirror / "round_l.json");
  EXPECT_EQ(error_of([&] { outbox.put_many({outbox_event("round_l")}); }), "result mirror cannot be a symbolic link");
  EXPECT_FALSE(fs::exists(root / "elsewhere.json"));
  // Only the finished files remain: no temporary sibling is left behind.
  for (const auto& entry : fs::directory_iterator(mirror)) EXPECT_NE(entry.path().extension(), ".tmp");

  outbox.acknowledge("round_m");
  EXPECT_FALSE(fs::exists(mirror / "round_m.json"));

  // Without a mirror such an id is only a key.
  ResultOutbox plain(root / "plain.sqlite3", std::nullopt);
  plain.put_many({outbox_event("round/x")});
  EXPECT_EQ(plain.pending("127.0.0.1:27015").size(), 1U);
}

// What an operator may leave at the outbox's own names (the database, the
// journal SQLite keeps beside it, a mirror file): it is refused by what it
// is, nothing waits, nothing is written through a link (an operator's too:
// these names are the outbox's own, one a round), and what was there stays,
// also when the event it mirrors is acknowledged.
TEST_F(ResultOutboxTest, WhatIsPlantedAtItsNamesIsRefusedAndLeftAsItWas) {
  const fs::path mirror = root / "mirror";
  const fs::path canary = root.write("outside/canary.txt", test::CANARY_TEXT);
  struct PlantedName {
    const char* what;
    fs::path planted;
    bool stored_first;  // the event is stored before the plant, then acknowledged
  };
  const PlantedName names[] = {
      {"the database", database, false},
      {"its journal", fs::path(database.string() + "-journal"), false},
      {"a mirror file", mirror / "round_p.json", false},
      {"an acknowledged mirror file", mirror / "round_p.json", true},
  };
  for (const test::Plant plant : {test::Plant::pipe, test::Plant::link_to_canary, test::Plant::folder,
                                  test::Plant::device, test::Plant::operator_link}) {
    for (const PlantedName& name : names) {
      SCOPED_TRACE(std::string(name.what) + ": " + test::plant_name(plant));
      fs::remove_all(database.parent_path());
      fs::remove_all(mirror);
      root.write("outside/canary.txt", test::CANARY_TEXT);
      ResultOutbox outbox(database, mirror);
      if (name.stored_first) outbox.put_many({outbox_event("round_p")});
      if (!test::plant_at(name.planted, plant, canary)) continue;
      std::string error;
      EXPECT_TRUE(test::ends_within(5.0,
                                    [&] {
                                      error = error_of([&] {
                                        if (name.stored_first) {
                                          outbox.acknowledge("round_p");
                                        } else {
                                          outbox.put_many({outbox_event("round_p")});
                                        }
                                      });
                                    },
                                    {name.planted}));
      if (!name.stored_first) {
        EXPECT_NE(error, "") << "the outbox took what is not a regular file";
      }
      std::string why;
      EXPECT_TRUE(test::plant_untouched(name.planted, plant, canary, &why)) << why;
    }
  }
}

}  // namespace
}  // namespace tf
