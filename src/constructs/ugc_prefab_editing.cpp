// The map creator's construct editing: requests are snapshotted and prepared
// on the worker, checked against the live map under a per-tick budget, then
// written cell by cell as editor jobs while every client expands the model
// itself from one echo that names its block index range.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/pyfmt.h"
#include "constructs/prefab_actions.h"
#include "core/server.h"
#include "player/player.h"
#include "protocol/packets.h"
#include "world/world_manager.h"

namespace tf {
namespace {

Logger& editing_log() {
  return get_logger("server.prefab_actions");
}

constexpr int UGC_VALIDATION_MIN = 64;
constexpr int UGC_VALIDATION_MAX = 4096;

// Rounds to the nearest integer, with halves going to the even neighbour in the default rounding
// mode: 2.5 gives 2 and 3.5 gives 4. The finite and 1e6 checks keep the cast to int within range.
std::optional<int> ugc_anchor_component(double value) {
  if (!std::isfinite(value) || std::abs(value) > 1e6) return std::nullopt;
  return static_cast<int>(std::nearbyint(value));
}

// Drops the fraction and keeps the low two bits, so 5 gives 1, 1.9 gives 1 and -1 gives 3. A value
// that is not finite or is too large counts as no turn, whereas a bad anchor refuses the request.
int ugc_quarter_turns(double value) {
  if (!std::isfinite(value) || std::abs(value) > 1e9) return 0;
  return static_cast<int>(static_cast<long long>(value) & 3);
}

// An erase needs its own cell to be solid. A build needs a solid neighbour across one of the six
// faces; diagonal neighbours do not count.
bool ugc_cell_has_contact(const WorldManager& world, const PrefabJobCell& row, bool erase) {
  const voxel::Cell& c = row.cell;
  if (erase) return world.get_solid(c.x, c.y, c.z);
  static constexpr int FACES[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  return std::any_of(std::begin(FACES), std::end(FACES),
                     [&](const int(&d)[3]) { return world.get_solid(c.x + d[0], c.y + d[1], c.z + d[2]); });
}

}  // namespace

bool PrefabActionService::_queue_editor_request(Player& player, std::string_view name,
                                                std::span<const double> position, double yaw, double pitch,
                                                double roll, std::span<const int> color, bool erase) {
  if (!_authorized(player, name) || position.size() < 3) return false;
  const auto x = ugc_anchor_component(position[0]);
  const auto y = ugc_anchor_component(position[1]);
  const auto z = ugc_anchor_component(position[2]);
  if (!x || !y || !z) return false;
  // Checked before anything is copied or submitted, so a request over the limit costs the worker
  // nothing.
  if (static_cast<int>(pending_count()) >= _queue_limit()) return false;
  _EditorPacketSnapshot snapshot;
  snapshot.prefab_name = std::string(name);
  snapshot.position = {*x, *y, *z};
  snapshot.prefab_yaw = ugc_quarter_turns(yaw);
  snapshot.prefab_pitch = ugc_quarter_turns(pitch);
  snapshot.prefab_roll = ugc_quarter_turns(roll);
  // Each component is cut to its low byte, so 300 becomes 44. This colour is used in the build
  // echo, while the prepared cells take theirs from the model.
  if (color.size() >= 3) snapshot.color = {color[0] & 0xFF, color[1] & 0xFF, color[2] & 0xFF};
  snapshot.erase = erase;
  // The worker is created with the first accepted request and keeps the registry that was current
  // at that moment.
  if (!_worker) _worker = std::make_unique<EditorPreparationWorker>(get_registry());
  // The worker gets its own copy, and the original moves into _preparing on the next line, so the
  // two threads do not share a snapshot.
  auto pending = _worker->submit(snapshot);
  _preparing.push_back({_hold(player), std::move(snapshot), std::move(pending)});
  return true;
}

// Makes one non-blocking pass over _preparing. Unfinished requests are put back in their order,
// and finished ones move on to _validating or are dropped.
void PrefabActionService::_collect_editor_preparations() {
  std::deque<_PreparingEditorPrefab> waiting;
  while (!_preparing.empty()) {
    _PreparingEditorPrefab request = std::move(_preparing.front());
    _preparing.pop_front();
    if (!request.pending->finished()) {
      waiting.push_back(std::move(request));
      continue;
    }
    auto found = server_.players.find(request.player->id);
    // The id alone could match a newcomer who was given the same number, so the player object is
    // compared as well.
    if (found == server_.players.end() || found->second.get() != request.player.get()) continue;
    if (!request.pending->result()) {
      editing_log().error("UGC prefab preparation failed: {}: {}",
                          escape_control(request.snapshot.prefab_name), request.pending->failure());
      continue;
    }
    PreparedEditorPrefab prepared = request.pending->take_result();
    // No cells means an unknown model, a model wholly outside the map or a build that reached z 0.
    if (prepared.cells.empty() || prepared.block_count <= 0) continue;
    _validating.push_back({std::move(request.player), std::move(request.snapshot), std::move(prepared.cells),
                           prepared.block_count, 0});
  }
  _preparing = std::move(waiting);
}

void PrefabActionService::_validate_editor_requests() {
  // The configured limit is forced into 64 to 4096: 10 becomes 64 and 10000 becomes 4096.
  const int budget =
      std::clamp(server_.config.prefab_validation_batch_limit, UGC_VALIDATION_MIN, UGC_VALIDATION_MAX);
  const WorldManager* world = server_.world_manager.get();
  int checks = 0;
  // The budget is shared by the whole queue, and the head's cursor survives between calls. With a
  // budget of 4096, a request of 10000 cells without contact takes 4096, 4096 and 1808 checks over
  // three calls.
  while (!_validating.empty() && checks < budget) {
    _ValidatingEditorPrefab& head = _validating.front();
    auto found = server_.players.find(head.player->id);
    if (found == server_.players.end() || found->second.get() != head.player.get()) {
      _validating.pop_front();
      continue;
    }
    // Reached when every cell has been checked without contact, because the first contact removes
    // the request from the queue.
    if (head.cursor >= head.cells.size()) {
      editing_log().debug("UGC prefab rejected without live world contact: {} at ({}, {}, {})",
                          escape_control(head.snapshot.prefab_name), head.snapshot.position.x,
                          head.snapshot.position.y, head.snapshot.position.z);
      _validating.pop_front();
      continue;
    }
    const PrefabJobCell& row = head.cells[head.cursor++];
    ++checks;
    // One touching cell accepts the whole request. Without a world each check counts as a miss, so
    // the request ends up rejected.
    if (world == nullptr || !ugc_cell_has_contact(*world, row, head.snapshot.erase)) continue;
    // head refers to the front element, which pop_front() destroys, so the request must be moved
    // out first.
    _ValidatingEditorPrefab accepted = std::move(head);
    _validating.pop_front();
    _accept_editor_request(accepted);
  }
}

void PrefabActionService::_accept_editor_request(_ValidatingEditorPrefab& request) {
  const _EditorPacketSnapshot& s = request.snapshot;
  _PendingPrefab job;
  job.player = request.player;
  job.name = s.prefab_name;
  job.anchor = s.position;
  job.yaw = s.prefab_yaw;
  job.pitch = s.prefab_pitch;
  job.roll = s.prefab_roll;
  // Copies the cells in their prepared order, deepest layer first, so the job starts from the
  // bottom of the model.
  job.cells.assign(request.cells.begin(), request.cells.end());
  job.total_cells = static_cast<int>(request.cells.size());
  job.editor_native = true;
  job.erase = s.erase;
  _pending.push_back(std::move(job));

  if (request.block_count <= 0) {
    if (s.erase) {
      editing_log().warning("Cannot replicate erase for empty UGC prefab model: {}",
                            escape_control(s.prefab_name));
    } else {
      editing_log().warning("Cannot replicate empty UGC prefab model: {}", escape_control(s.prefab_name));
    }
    return;
  }
  const protocol::Vec3 anchor{static_cast<float>(s.position.x), static_cast<float>(s.position.y),
                              static_cast<float>(s.position.z)};
  // A generic lambda fills both packet types, which use the same field names.
  const auto fill = [&](auto& echo) {
    echo.loop_count = static_cast<std::int32_t>(server_.loop_count);
    echo.prefab_name = s.prefab_name;
    echo.player_id = static_cast<std::uint8_t>(request.player->id);
    echo.prefab_yaw = static_cast<float>(s.prefab_yaw);
    echo.prefab_pitch = static_cast<float>(s.prefab_pitch);
    echo.prefab_roll = static_cast<float>(s.prefab_roll);
    echo.from_block_index = 0;
    // The range covers the whole model, including blocks clipped at the map edge. A 500-block
    // model with 20 blocks outside sends 0 to 500, while the job holds 480 cells.
    echo.to_block_index = request.block_count;
    echo.position = anchor;
  };
  if (s.erase) {
    protocol::ErasePrefabAction echo;
    fill(echo);
    // Nobody is excluded, so the requesting player gets the echo too. The last argument keeps the
    // echo from advancing the map mutation sequence.
    server_.broadcast(echo.generate(), nullptr, true, true, false);
  } else {
    protocol::BuildPrefabAction echo;
    fill(echo);
    echo.color = {static_cast<std::uint8_t>(s.color[0]), static_cast<std::uint8_t>(s.color[1]),
                  static_cast<std::uint8_t>(s.color[2])};
    echo.add_to_user_blocks = false;
    server_.broadcast(echo.generate(), nullptr, true, true, false);
  }
}

bool PrefabActionService::wait_for_preparations(double limit_seconds) const {
  // A bounded number of short sleeps: no clock is read, so a test's manual clock never stalls it.
  constexpr double STEP_SECONDS = 0.0002;
  // A limit of 0.001 seconds allows about five sleeps. A zero or negative limit still checks once
  // and then answers without sleeping.
  const double steps = std::max(0.0, limit_seconds) / STEP_SECONDS;
  for (double step = 0.0;; step += 1.0) {
    const bool settled = std::all_of(_preparing.begin(), _preparing.end(),
                                     [](const _PreparingEditorPrefab& r) { return r.pending->finished(); });
    if (settled) return true;
    if (!(step < steps)) return false;
    std::this_thread::sleep_for(std::chrono::duration<double>(STEP_SECONDS));
  }
}

}  // namespace tf
