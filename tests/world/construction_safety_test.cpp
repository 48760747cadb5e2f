/*
 * Checks when a construction footprint is refused and for which reason. A footprint is tested for
 * size and bounds, other owners' reservations, protected zones and bases, and walled-in teammates;
 * rejection_reason only answers, with an empty string for a free footprint, while
 * reserve_construction also holds the cells and returns a token. Reservations lapse by a clock
 * that the tests move by hand, so nothing here waits for real time.
 */
#include "world/construction_safety.h"

#include <gtest/gtest.h>

#include <vector>

#include "player/flat_world.h"

namespace tf {
namespace {

using test::FlatWorld;

// The service reads the time through a lambda that captures this, so adding to now moves its clock
// at once, and the object must stay where it was constructed.
struct SafetyWorld : FlatWorld {
  SafetyWorld() {
    service = std::make_unique<ConstructionSafetyService>(*server, [this] { return now; });
  }
  // Gives distinct cells, wrapping to the next y after 512 columns to stay on the map: row(2048)
  // fills four full lines, y 100 to 103.
  std::vector<voxel::Cell> row(int count, int y = 100, int z = 50) {
    std::vector<voxel::Cell> cells;
    for (int i = 0; i < count; ++i) cells.push_back({i % 512, y + i / 512, z});
    return cells;
  }
  double now = 100.0;
  std::unique_ptr<ConstructionSafetyService> service;
};

using Reason = ConstructionSafetyService;

TEST(ConstructionSafety, FootprintSizeAndBoundsDecideFirst) {
  SafetyWorld w;
  EXPECT_TRUE(w.service->reserve_construction(1, TEAM1, w.row(2048)).first.has_value());
  EXPECT_EQ(w.service->reserve_construction(2, TEAM1, w.row(2049, 200)).second, Reason::REASON_FOOTPRINT);
  // The list has 2049 entries but only 2048 distinct cells, so a repeated cell must count once
  // towards the limit.
  auto with_duplicate = w.row(2048, 300);
  with_duplicate.push_back(with_duplicate.front());
  EXPECT_TRUE(w.service->reserve_construction(3, TEAM1, with_duplicate).first.has_value());
  // Layers 0 and 239 and column 512 are out of bounds. Each bad cell is paired with a good one, to
  // show that one cell refuses the whole footprint.
  for (const voxel::Cell bad : {voxel::Cell{5, 5, 0}, voxel::Cell{5, 5, 239}, voxel::Cell{512, 5, 50}}) {
    const std::vector<voxel::Cell> cells{{6, 6, 50}, bad};
    EXPECT_EQ(w.service->rejection_reason(4, TEAM1, cells), Reason::REASON_FOOTPRINT);
  }
  EXPECT_EQ(w.service->rejection_reason(4, TEAM1, {}), Reason::REASON_FOOTPRINT);
}

TEST(ConstructionSafety, ReservationsBlockOtherOwnersUntilReleasedOrLapsed) {
  SafetyWorld w;
  const std::vector<voxel::Cell> cells{{50, 50, 50}, {51, 50, 50}};
  const auto [token, reason] = w.service->reserve_construction(1, TEAM1, cells);
  ASSERT_TRUE(token.has_value()) << reason;
  EXPECT_TRUE(w.service->reserve_construction(1, TEAM1, cells).first.has_value())
      << "the same owner may overlap";
  EXPECT_EQ(w.service->reserve_construction(2, TEAM2, cells).second, Reason::REASON_RESERVED);
  // Owner 3 is on the holder's team and is still refused: a reservation is kept for the owner, not
  // for the team.
  EXPECT_EQ(w.service->rejection_reason(3, TEAM1, cells), Reason::REASON_RESERVED);
  w.now += 1.5;  // both reservations lapse
  EXPECT_TRUE(w.service->reserve_construction(2, TEAM2, cells).first.has_value());
  // Releasing no token or an unknown one must be harmless. The clear that follows removes owner
  // 2's reservation, which would otherwise block owner 5.
  w.service->release(std::nullopt);
  w.service->release(12345);
  w.service->clear();
  const int next = w.service->next_token();
  // A lifetime of 0.0 is raised to 0.05 seconds: the cells are still held after 0.049 and free
  // once another 0.001 has passed.
  const auto short_lived = w.service->reserve_construction(5, TEAM1, cells, 0.0);
  EXPECT_EQ(short_lived.first, next) << "tokens are never reused";
  w.now += 0.049;
  EXPECT_EQ(w.service->rejection_reason(6, TEAM1, cells), Reason::REASON_RESERVED);
  w.now += 0.001;
  EXPECT_EQ(w.service->rejection_reason(6, TEAM1, cells), "");
}

TEST(ConstructionSafety, CapacityFreesItselfWhenReservationsLapse) {
  SafetyWorld w;
  // Fills all 256 places with one-cell reservations. Only the first is short, so after 0.5 seconds
  // exactly one place comes free without a release.
  for (int i = 0; i < 256; ++i) {
    const std::vector<voxel::Cell> cell{{i, 10, 50}};
    ASSERT_TRUE(w.service->reserve_construction(1, TEAM1, cell, i == 0 ? 0.5 : 10.0).first.has_value());
  }
  const std::vector<voxel::Cell> next{{300, 10, 50}};
  EXPECT_EQ(w.service->reserve_construction(1, TEAM1, next).second, Reason::REASON_CAPACITY);
  w.now += 0.5;
  EXPECT_TRUE(w.service->reserve_construction(1, TEAM1, next).first.has_value());
}

TEST(ConstructionSafety, BodiesCoverOneOrTwoColumnsAndThreeCells) {
  struct Case {
    double x;
    std::vector<int> columns;
  };
  // The body reaches more than 0.4 but no more than 0.5 to each side: at 10.5 it stays in column
  // 10, while at 10.4 it also touches column 9.
  for (const Case& c : {Case{10.5, {10}}, Case{10.4, {9, 10}}, Case{10.6, {10, 11}}}) {
    SafetyWorld w;
    Player& p = w.live(1, c.x, 20.5, 40.3);
    (void)p;
    for (int x = 8; x <= 12; ++x) {
      const bool inside = std::find(c.columns.begin(), c.columns.end(), x) != c.columns.end();
      for (int z = 39; z <= 43; ++z) {
        const std::vector<voxel::Cell> cell{{x, 20, z}};
        // An eye at z 40.3 lies in cell 40, and the body fills that cell and the two below it,
        // since z grows downwards.
        const bool body = inside && z >= 40 && z <= 42;
        EXPECT_EQ(w.service->_overlaps_living_player(cell), body) << "x " << c.x << " cell " << x << "," << z;
      }
    }
  }
}

TEST(ConstructionSafety, ProtectedColumnsAroundZonesAndObjectives) {
  SafetyWorld w;
  MapZone zone;
  zone.kind = "spawn";
  zone.team = TEAM1;
  zone.x = 100;
  zone.y = 100;
  zone.extents = {-2, 2, -2, 2, -5, 5};
  w.server->world_manager->map_metadata.spawn_zones[TEAM1].push_back(zone);
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{103, 100, 50}}),
            Reason::REASON_ZONE);
  // The zone spans x 98 to 102 and one more column is protected, so 103 is refused and 104 is
  // free.
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{104, 100, 50}}), "");

  // A mode offers its bases through ConstructionObjectiveSource. TEAM1 has no position here, which
  // the service must skip, and TEAM2's base also refuses TEAM1's builders.
  struct BaseMode5 final : BaseMode, ConstructionObjectiveSource {
    explicit BaseMode5(TumbleforgeServer& s) : BaseMode(s, "test") {}
    std::map<int, std::optional<std::array<double, 3>>> base_positions() const override {
      return {{TEAM2, std::array<double, 3>{200.5, 200.5, 50.0}}, {TEAM1, std::nullopt}};
    }
  };
  w.server->mode = std::make_unique<BaseMode5>(*w.server);
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{205, 200, 50}}),
            Reason::REASON_ZONE)
      << "a centre exactly 5 away is protected";
  // Distance runs from the base to the cell's centre: 205.5 - 200.5 = 5.0 above, but 206.5 - 200.5
  // = 6.0 here.
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{206, 200, 50}}), "");
}

TEST(ConstructionSafety, WalledInTeammateRefusesNearbyFootprints) {
  SafetyWorld w;
  // A one-column shaft at (50, 50) around a builder whose eye is at z 59.
  for (const auto& side : {std::array<int, 2>{1, 0}, {-1, 0}, {0, 1}, {0, -1}})
    w.set(50 + side[0], 50 + side[1], 59, true);
  w.live(1, 50.5, 50.5, 59.5);
  // The footprint lies 29 layers above the eye and is still refused, so nearness is judged by
  // column: two columns away is too close, three is free.
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{52, 50, 30}}),
            Reason::REASON_EXIT);
  EXPECT_EQ(w.service->rejection_reason(1, TEAM1, std::vector<voxel::Cell>{{53, 50, 30}}), "");
  EXPECT_EQ(w.service->rejection_reason(9, TEAM2, std::vector<voxel::Cell>{{52, 50, 30}}), "")
      << "only the builder's own team counts";
}

}  // namespace
}  // namespace tf
