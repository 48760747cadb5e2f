// Mover speed: one body stepped among 32 others (target: at most 2 us a
// step) and a whole tick of 64 bodies, each among the other 63 (target: well
// under 0.2 ms), on generated hills so steps meet slopes, ledges and water.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "voxel/map_generator.h"
#include "voxel/player_mover.h"

namespace {

using namespace tf::voxel;

constexpr double DT = 1.0 / 60.0;

std::shared_ptr<const World> hills_world() {
  static const std::shared_ptr<const World> world =
      std::make_shared<World>(std::make_shared<VXL>(generate_map(MapKind::hills)));
  return world;
}

// A crowd on a square patch around the map centre, each standing on its column.
std::vector<Player> crowd(int count) {
  const std::shared_ptr<const World> world = hills_world();
  std::vector<Player> bodies;
  for (int i = 0; i < count; ++i) {
    const double x = 240.5 + (i % 8) * 3.0;
    const double y = 240.5 + (i / 8) * 3.0;
    Player p(world);
    p.set_position(x, y, world->map()->surface_z(static_cast<int>(x), static_cast<int>(y)) - 2.75);
    p.set_orientation({std::cos(i * 0.7), std::sin(i * 0.7), 0.0});
    p.set_walk(true, false, i % 3 == 0, false);
    p.input.sprint = i % 2 == 0;
    bodies.push_back(std::move(p));
  }
  return bodies;
}

// Walks each body in a slow circle so the crowd stays together however long
// the benchmark runs.
void steer(Player& p, long step) {
  const double a = static_cast<double>(step) * 0.01;
  p.set_orientation({std::cos(a), std::sin(a), 0.0});
  p.input.jump = step % 97 == 0;
}

std::vector<CollisionBody> rows(const std::vector<Player>& bodies) {
  std::vector<CollisionBody> out;
  out.reserve(bodies.size());
  for (const Player& p : bodies) out.push_back({p.position().x, p.position().y, p.position().z, 2.7});
  return out;
}

void BM_MoverStepAmong32(benchmark::State& state) {
  std::vector<Player> bodies = crowd(33);
  Player& mover = bodies.front();
  std::vector<CollisionBody> others = rows(bodies);
  others.erase(others.begin());
  long step = 0;
  for (auto _ : state) {
    steer(mover, step++);
    benchmark::DoNotOptimize(mover.update(DT, others));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoverStepAmong32);

void BM_TickOf64Bodies(benchmark::State& state) {
  std::vector<Player> bodies = crowd(64);
  std::vector<CollisionBody> all = rows(bodies);
  std::vector<CollisionBody> others(all.size() - 1);
  long tick = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // The player builds each body's list without itself.
      std::size_t k = 0;
      for (std::size_t j = 0; j < all.size(); ++j)
        if (j != i) others[k++] = all[j];
      steer(bodies[i], tick + static_cast<long>(i) * 13);
      benchmark::DoNotOptimize(bodies[i].update(DT, others));
      all[i] = {bodies[i].position().x, bodies[i].position().y, bodies[i].position().z, bodies[i].height()};
    }
    ++tick;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(bodies.size()));
}
BENCHMARK(BM_TickOf64Bodies)->Unit(benchmark::kMicrosecond);

}  // namespace
