#pragma once

// The map creator's ruleset: a non-competitive editor in which every player
// is a builder on one team, nobody takes damage or scores, and one editor
// owner may change the project. It owns the UGCProject while the server
// runs, ships the source map to each joiner before map validation, replays
// the editor objects and their validation, mirrors every object as a marker
// entity, keeps the voxel-capacity model current and persists the project:
// the sidecar at most once per second while it changes, map and sidecar on
// a save request, and everything once more when the mode ends.
//
// Serialisation happens on the gameplay thread; the finished bytes are
// written on worker threads (through <file>.tmp and one rename), and their
// results are collected by on_tick. The sidecar and map writes of
// checkpoints and saves never overlap, so a later snapshot is never
// overwritten by an earlier one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_limit.h"
#include "base/once_per_cause.h"
#include "core/network_loop.h"
#include "creator/ugc_capacity.h"
#include "creator/ugc_project.h"
#include "modes/base_mode.h"

namespace tf {

inline constexpr int UGC_MARKER_ENTITY_TYPE = 29;
inline constexpr int UGC_PAINT_SOUND = 47;
inline constexpr std::size_t UGC_PREVIEW_LIMIT = 8388608;
inline constexpr int UGC_EDIT_REACH_SQUARED = 144;

class UGCMode : public BaseMode {
 public:
  static constexpr double CHECKPOINT_SECONDS = 1.0;
  static constexpr std::size_t BATCH_SIZE = 512;
  static constexpr std::size_t VXL_SOURCE_CHUNK_SIZE = 1048;
  static constexpr double PAINT_SOUND_INTERVAL = 0.1;
  // One preview answer per player per second: the image is up to 8 MiB.
  static constexpr double PREVIEW_REQUEST_INTERVAL = 1.0;
  // One refresh answer per connection per second: the whole object list.
  static constexpr double REFRESH_REQUEST_INTERVAL = 1.0;
  // Markers a reveal sends per tick (and at once when it starts); a full
  // project holds thousands, each a reliable packet.
  static constexpr std::size_t MARKER_REVEAL_BATCH = 256;
  // Markers a reveal walks per tick, sent or already known.
  static constexpr std::size_t MARKER_REVEAL_WALK = 2048;
  static constexpr std::string_view SAVE_SUCCESS_STRING = "UGC_MAP_SAVE_SUCCESSFULLY";
  static constexpr std::string_view SAVE_ERROR_STRING = "UGC_MAP_SAVE_ERROR";

  // How a finished file reaches the disk: write_file_atomically. Tests put
  // a held write in its place to stand for a device that stops answering.
  using FileWrite = std::function<void(const std::filesystem::path&, std::string_view)>;
  FileWrite file_write = write_file_atomically;

  // Throws std::runtime_error outside the map-creator runtime or without a project.
  explicit UGCMode(TumbleforgeServer& server);
  ~UGCMode() override;

  std::shared_ptr<UGCProject> project;
  std::optional<UGCCapacity> capacity;

  // ---------------------------------------------------------------- life cycle
  void on_mode_start() override;
  void on_mode_end(std::optional<int> winner) override;
  void deactivate() override;
  void on_tick(long long loop_count) override;

  // ---------------------------------------------------------------- join and match hooks
  void configure_initial_info(InitialInfoContent& info) override;
  void configure_initial_info_for(Connection& connection, InitialInfoContent& info) override;
  void send_pre_validation_map_data(Connection& connection) override;
  void configure_state_data(StateDataContent& state) override;
  void send_post_state_data(Connection& connection) override;
  std::optional<int> prepare_join_team(int team) override;
  std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection) override;
  std::optional<bool> allows_class_selection(Player& player, const ClassSelection& selection) override;
  std::optional<bool> allows_equipped_tool(const Player& player, int tool) override;
  std::optional<bool> allows_team_change(Player& player, int team) override;
  std::optional<double> modify_incoming_damage(Player&, double, Player*, int) override { return 0.0; }
  void reveal_to(Connection& connection) override;
  void on_player_leave(Player& player) override;
  std::optional<bool> has_block_space() const override { return !capacity || capacity->has_space(); }
  bool on_single_paint(Player& player, int x, int y, int z) override;
  bool is_host(Player& player) override;
  bool is_host_connection(const Connection& connection) const;
  void set_ugc_title(Player& player, std::string_view value) override { set_title(player, value); }

  // ---------------------------------------------------------------- replication
  void send_initial_batch(Connection& connection);
  // To one connection, or broadcast to every in-game connection.
  void send_objectives(Connection* connection);
  // Starts the markers' reveal to one connection: the first batch goes at
  // once, the rest with the following ticks, in marker order. A reveal
  // started again for the same connection starts over.
  void reveal_markers(Connection& connection);
  // The refresh request (packet 99): reveal_to at most once per connection per second.
  bool answer_refresh_request(Player& player);
  // Connections whose marker reveal has not finished.
  std::size_t pending_marker_reveals() const { return marker_reveals_.size(); }

  // ---------------------------------------------------------------- persistence
  void request_checkpoint() { dirty_ = true; }
  bool request_save(Player& player);
  bool metadata_dirty() const { return dirty_; }
  // True while a preview write runs.
  bool preview_write_running() const { return preview_write_.valid(); }
  // Collects finished background work (the tick does this too).
  void poll_background_work();
  // Waits at most `seconds` for every running write and collects it (tests;
  // the end); false when one was still running then.
  bool finish_background_work(double seconds);

  // ---------------------------------------------------------------- editing (owner only)
  bool place_object(Player& player, int x, int y, int z, int item_id, bool placing);
  bool set_target_mode(Player& player, int mode_id);
  bool set_target_mode(Player& player, std::string_view code);
  bool set_title(Player& player, std::string_view value);
  bool set_skybox(Player& player, std::string_view value);
  bool set_ground_colors(Player& player, const std::vector<std::vector<long long>>& rows);
  bool receive_preview(Player& player, std::vector<std::uint8_t> data);
  // The last accepted preview from memory; false when there is none.
  bool send_preview(Connection& connection);
  // send_preview at most once per player per second.
  bool answer_preview_request(Player& player);

  const std::map<UGCPlacement, int>& markers() const { return markers_; }

 private:
  void create_marker(const UGCPlacement& placement, bool announce);
  void destroy_marker(const UGCPlacement& placement);
  void start_checkpoint();
  void start_save_pass();
  // Each collects its write once it is done, waiting at most `wait_seconds`.
  void finish_checkpoint(double wait_seconds);
  void finish_save(double wait_seconds);
  void finish_preview(double wait_seconds);
  void finish_preview_load(double wait_seconds);
  std::future<std::string> start_final_write(const std::filesystem::path& vxl_path,
                                             const std::filesystem::path& sidecar_path);
  bool write_running() const { return checkpoint_write_.valid() || save_write_.valid(); }
  struct MarkerReveal {
    ConnectionRef connection;
    std::vector<int> ids;  // the markers when the reveal started, in marker order
    std::size_t next = 0;
  };
  // Sends from the reveal's place on; true when it has reached the end.
  bool advance_marker_reveal(Connection& connection, MarkerReveal& reveal);
  void advance_marker_reveals();
  double now() const;

  std::optional<ConnectionRef> host_connection_;
  std::optional<int> terrain_listener_;
  bool dirty_ = false;
  double last_checkpoint_at_ = -1e300;
  std::future<std::string> checkpoint_write_;  // empty text: written
  OncePerCause checkpoint_refusals_;
  std::future<std::string> save_write_;
  std::vector<ConnectionRef> save_waiting_;
  std::vector<ConnectionRef> save_taken_;
  std::future<std::string> preview_write_;
  std::shared_ptr<const std::vector<std::uint8_t>> preview_pending_;
  std::shared_ptr<const std::vector<std::uint8_t>> preview_;
  std::future<std::shared_ptr<const std::vector<std::uint8_t>>> preview_load_;
  std::map<UGCPlacement, int> markers_;
  std::map<int, double> next_paint_cue_;
  std::map<int, double> next_preview_answer_;
  std::map<int, double> next_refresh_answer_;
  std::vector<MarkerReveal> marker_reveals_;
  LogLimiter<int> exhausted_log_{5.0};
};

// Registers the code "ugc" for UGCMode; only the map-creator launcher calls it.
void register_ugc_mode();
// The handlers of the editor packets (12, 51, 97, 99, 100, 102, 118).
void register_ugc_handlers();

// Whether data is a PNG image of at most 8 MiB.
bool is_acceptable_preview(std::span<const std::uint8_t> data);

}  // namespace tf
