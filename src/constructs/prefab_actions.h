#pragma once

// The single authority that turns construct requests into map cells. A
// competitive request (a client's BuildPrefabAction or a bot's placement) is
// validated completely when it arrives, paid from the builder's wallet, its
// footprint reserved, and queued; the "prefabs" phase of the tick writes it
// whole and echoes it once, and every client expands the model itself. The
// map creator's editor requests are prepared on a worker, checked against the
// live map under a per-tick budget and written cell by cell
// (ugc_prefab_editing.cpp). Gameplay thread only.

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "constructs/prefab_geometry.h"
#include "constructs/prefab_preparation.h"

namespace tf {

class TumbleforgeServer;
class Player;
class Connection;
namespace protocol {
struct BuildPrefabAction;
struct ErasePrefabAction;
}  // namespace protocol

// What a bot's competitive job captured of the bot life that paid for it.
struct _BotPrefabOwner {
  int generation = 0;
  int deaths = 0;
  int life = 0;
  int team = 0;
  int class_id = 0;
  int tool = 0;
  std::vector<int> loadout;
  std::vector<std::string> prefabs;
  friend bool operator==(const _BotPrefabOwner&, const _BotPrefabOwner&) = default;
};

struct _PendingPrefab {
  std::shared_ptr<Player> player;
  std::string name;
  voxel::Cell anchor;
  int yaw = 0;
  int pitch = 0;
  int roll = 0;
  std::deque<PrefabJobCell> cells;
  int total_cells = 0;
  std::optional<int> reservation;
  bool editor_native = false;
  bool erase = false;
  int placed = 0;
  std::optional<_BotPrefabOwner> bot_owner;
  std::optional<PrefabRgb> base_color;
};

class PrefabActionService {
 public:
  static constexpr int PER_PLAYER_PENDING_LIMIT = 4;
  static constexpr int COMPETITIVE_TICK_CELL_CEILING = 8192;
  static constexpr std::size_t _VISIBILITY_SAMPLE_CELLS = 8;
  static constexpr int MAX_QUEUE_LIMIT = 128;

  explicit PrefabActionService(TumbleforgeServer& server);
  ~PrefabActionService();
  PrefabActionService(const PrefabActionService&) = delete;
  PrefabActionService& operator=(const PrefabActionService&) = delete;

  // A map-creator editor's packet goes to the editing path, anyone else's to place().
  bool place_packet(Player& player, const protocol::BuildPrefabAction& packet);
  // Only a map-creator editor may erase.
  bool erase_packet(Player& player, const protocol::ErasePrefabAction& packet);
  // Validates, pays and queues one competitive construct. `color` needs three
  // components to count; `snap_to_surface` (bots) rests the model on the
  // column top under the anchor.
  bool place(Player& player, std::string_view name, std::span<const double> position, int yaw = 0,
             int pitch = 0, int roll = 0, std::optional<std::span<const int>> color = std::nullopt,
             bool snap_to_surface = false);

  // The "prefabs" phase: answers the cells committed in this tick.
  int tick();
  // Block health, shades and hit replays a joiner's map stream lacks;
  // answers the user and damaged rows sent.
  int reveal_to(Connection& connection);
  // Jobs and editor requests of the owner, refunded and released; answers how many.
  int cancel_owner(int owner_id);
  void cancel_all();
  // cancel_all, then lets the preparation worker go without waiting for it.
  void close();
  std::size_t pending_count() const { return _pending.size() + _preparing.size() + _validating.size(); }

  // The map-creator runtime, the editor class and its construct tool in hand.
  bool is_map_creator_editor(const Player& player) const;
  // For tests and tools, never the gameplay thread: waits, at most `limit`
  // seconds, until every queued preparation has finished.
  bool wait_for_preparations(double limit_seconds) const;

  const std::deque<_PendingPrefab>& pending_jobs() const { return _pending; }

 private:
  struct _PreparingEditorPrefab {
    std::shared_ptr<Player> player;
    _EditorPacketSnapshot snapshot;
    std::shared_ptr<EditorPreparation> pending;
  };
  struct _ValidatingEditorPrefab {
    std::shared_ptr<Player> player;
    _EditorPacketSnapshot snapshot;
    std::vector<PrefabJobCell> cells;
    int block_count = 0;
    std::size_t cursor = 0;
  };

  bool _authorized(const Player& player, std::string_view name) const;
  std::shared_ptr<Player> _hold(Player& player) const;
  bool _owns(const _PendingPrefab& job) const;
  bool _in_sight(Player& player, const std::vector<PrefabWorldCell>& cells) const;
  bool _enqueue(Player& player, std::string_view name, const voxel::Cell& anchor, int yaw, int pitch,
                int roll, const std::vector<PrefabWorldCell>& cells, std::optional<int> reservation,
                const std::optional<PrefabRgb>& base_color);
  int _queue_limit() const;
  int _commit_whole(_PendingPrefab& job);
  void _commit_editor_cell(_PendingPrefab& job);
  void _finish(_PendingPrefab& job);
  void _cancel(_PendingPrefab& job);
  void _refund(_PendingPrefab& job, int count);
  void _release(_PendingPrefab& job);
  void _lift_entombed_players();

  // ugc_prefab_editing.cpp
  bool _queue_editor_request(Player& player, std::string_view name, std::span<const double> position,
                             double yaw, double pitch, double roll, std::span<const int> color, bool erase);
  void _collect_editor_preparations();
  void _validate_editor_requests();
  void _accept_editor_request(_ValidatingEditorPrefab& request);

  TumbleforgeServer& server_;
  std::deque<_PendingPrefab> _pending;
  std::deque<_PreparingEditorPrefab> _preparing;
  std::deque<_ValidatingEditorPrefab> _validating;
  std::unique_ptr<EditorPreparationWorker> _worker;
};

}  // namespace tf
