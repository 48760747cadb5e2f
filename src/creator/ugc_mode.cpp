/*
 * Runs one editing session on the server. Edits from the host change the shared UGCProject, are
 * sent out to the clients and set dirty_; on_tick later turns that flag into a sidecar checkpoint.
 * Disk work runs in detached jobs whose results come back through futures, which are polled on
 * each tick and waited for within a time limit in deactivate. Starting a write clears dirty_
 * together with taking the data, and a failed write sets it again, so edits made during a write
 * are not forgotten. A connection receives the placements and objectives at once, while marker
 * entities are spread over several ticks.
 */
#include "creator/ugc_mode.h"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "base/client_text.h"
#include "base/clock.h"
#include "base/file_streams.h"
#include "base/log.h"
#include "base/outliving_threads.h"
#include "base/pyfmt.h"
#include "base/stop_deadline.h"
#include "core/broadcasts.h"
#include "core/server.h"
#include "entities/entity_registry.h"
#include "gamedata/classes.h"
#include "gamedata/constants.h"
#include "gamedata/enums.h"
#include "gamedata/map_creator.h"
#include "modes/mode_registry.h"
#include "player/class_selection.h"
#include "player/player.h"
#include "player/team.h"
#include "protocol/packets.h"
#include "session/audio_cues.h"
#include "session/connection.h"
#include "session/initial_info_builder.h"
#include "session/state_data_builder.h"
#include "world/map_metadata.h"
#include "world/world_manager.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

Logger& ugc_log() { return get_logger("server.ugc"); }

// A PNG file begins with these eight bytes.
constexpr std::array<std::uint8_t, 8> PNG_SIGNATURE = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The largest MapDataChunk payload the codec carries (a u16 length).
constexpr std::size_t UGC_MAP_CHUNK_PAYLOAD_LIMIT = 65535;
// One allowance shared by prefabs and editor tools: three prefabs leave room for two tools.
constexpr int UGC_MAX_LOADOUT_PREFABS = 5;

// Gives a marker entity its team state. Item 8 yields TEAM1 and item 11 yields TEAM2, while 3 and
// 16 fall outside the ranges and are neutral, as a newly added id would be until it is listed
// here.
int marker_team(int item_id) {
  if ((item_id >= 7 && item_id <= 9) || (item_id >= 13 && item_id <= 15)) return TEAM1;
  if ((item_id >= 4 && item_id <= 6) || (item_id >= 10 && item_id <= 12)) return TEAM2;
  return TEAM_NEUTRAL;
}

// Used to compare prefab names without regard to ASCII case.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Turns an exception into text so that a job can hand its outcome back as a plain string, where
// empty means success. How the file is replaced is up to the write function passed in.
std::string write_bytes_atomically(const UGCMode::FileWrite& write, const fs::path& path,
                                   std::string_view content) {
  try {
    write(path, content);
    return {};
  } catch (const std::exception& error) {
    std::string text = error.what();
    // An exception without a message still has to give some text, or the failure would read as
    // success.
    return text.empty() ? std::string("write failed") : text;
  }
}

// A regular file only: a pipe there would hold the worker for good.
std::shared_ptr<const std::vector<std::uint8_t>> read_preview_file(const fs::path& path) {
  std::error_code error;
  // The read is bounded by the preview limit. A missing, unreadable or oversized file gives null,
  // which callers treat as having no preview.
  const std::optional<std::string> text =
      read_file_at_most(path, UGC_PREVIEW_LIMIT, error, FileKinds::regular_only);
  if (!text) return nullptr;
  std::vector<std::uint8_t> bytes(text->begin(), text->end());
  // A file from disk has to pass the same test as an upload.
  if (!is_acceptable_preview(bytes)) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A write started and done within `seconds` (0: done already).
template <class T>
bool job_done(const std::future<T>& future, double seconds) {
  // A future that was never started, or whose result was already taken, is not valid and counts as
  // not done. A false therefore means there is nothing to collect, not that a job is running.
  // Negative times, from a deadline already past, become 0.
  return future.valid() &&
         future.wait_for(std::chrono::duration<double>(std::max(0.0, seconds))) == std::future_status::ready;
}

}  // namespace

// The lower size bound comes before the comparison, which would otherwise read past the end of
// short data. Data of exactly the limit passes. Only the signature is examined; the image itself
// is not decoded.
bool is_acceptable_preview(std::span<const std::uint8_t> data) {
  return data.size() <= UGC_PREVIEW_LIMIT && data.size() >= PNG_SIGNATURE.size() &&
         std::equal(PNG_SIGNATURE.begin(), PNG_SIGNATURE.end(), data.begin());
}

// ------------------------------------------------------------------ construction and life cycle

UGCMode::UGCMode(TumbleforgeServer& server_) : BaseMode(server_, "Map Creator") {
  // configure_ugc_runtime sets this flag and the project, so an ordinary server that selects this
  // mode by name fails right here.
  if (!server.config.ugc_runtime) {
    throw std::runtime_error(
        "the Map Creator mode is isolated to its own host; launch it with TumbleforgeMapCreator");
  }
  // The same object the launcher prepared, shared and not copied.
  project = server.config.ugc_project;
  if (!project) throw std::runtime_error("Map Creator runtime is missing its UGCProject");
  mode_code = "ugc";
  score_limit = 0;
  time_limit = 0.0;
  generic_scoring_enabled = false;
  escape_watch_enabled = false;
  smart_spawns = false;
  auto_balance_enabled = false;
  // Each flag set here has a method of the same name below, so the two should be changed together.
  offered_hooks.prepare_join_team = true;
  offered_hooks.allows_class_selection = true;
  offered_hooks.send_pre_validation_map_data = true;
}

UGCMode::~UGCMode() {
  // Background writes hold only their own copies; wait so none outlives the mode.
  for (auto* future : {&checkpoint_write_, &save_write_, &preview_write_}) {
    if (future->valid()) future->wait();
  }
  // Handled apart from the loop because this future carries image bytes, while the other three
  // carry error text.
  if (preview_load_.valid()) preview_load_.wait();
}

// The intervals and checkpoint times below use this monotonic clock, so a change to the system
// time does not stretch or shorten them.
double UGCMode::now() const { return server.clock.monotonic(); }

void UGCMode::on_mode_start() {
  started = true;
  ended = false;
  // Wall time, unlike the interval times, which come from now().
  start_time = server.clock.wall();
  elapsed_time = 0.0;
  for (auto& [id, team] : server.teams) {
    if (team) team->infinite_blocks = true;
  }
  // The capacity model is optional. When the raw VXL is missing or cannot be parsed it stays
  // empty, and the editor runs on without it.
  capacity.reset();
  WorldManager* world = server.world_manager.get();
  if (world != nullptr && world->map_raw_bytes) {
    try {
      capacity.emplace(UGCCapacity::from_vxl(*world->map_raw_bytes));
      ugc_log().info("UGC capacity: {} solids, {} chunks (limits 2800000/3200)", capacity->solid_count(),
                     capacity->chunk_count());
    } catch (const std::exception&) {
      capacity.reset();
      ugc_log().warning("UGC capacity model could not parse the project VXL");
    }
  }
  // Subscribes only if no listener is held, so a repeated start does not count each change twice.
  // The callback captures this object, which is why deactivate has to unsubscribe it.
  if (world != nullptr && !terrain_listener_) {
    terrain_listener_ = world->subscribe_mutations(
        [this](int x, int y, int z, bool solid, std::uint32_t, std::uint64_t) {
          // Tested on each change because the listener is registered even when no capacity model
          // could be built.
          if (capacity) capacity->apply(x, y, z, solid);
        });
  }
  // Created without an announcement; connections receive these markers through reveal_markers.
  for (const UGCPlacement& placement : project->placements) create_marker(placement, false);
  if (!server.config.ugc_preview_path.empty()) {
    const fs::path path = server.config.ugc_preview_path;
    // Read in a job so that a slow disk does not hold up the start. The path is captured by copy
    // and the job does not touch the mode; finish_preview_load picks up the result.
    preview_load_ = start_detached_job("map creator preview", [path] { return read_preview_file(path); });
  }
  ugc_log().info("UGC editor ready: project={} terrain={} target={} entities={}", project->title,
                 project->baseplate, project->target_mode, project->placements.size());
}

// The winner passed in plays no part; ending the mode means shutting the editor down.
void UGCMode::on_mode_end(std::optional<int>) { deactivate(); }

void UGCMode::deactivate() {
  // Done before the early return below, since the listener must not stay registered with a pointer
  // to this mode.
  if (terrain_listener_ && server.world_manager) server.world_manager->unsubscribe_mutations(*terrain_listener_);
  terrain_listener_.reset();
  // A second call finds the mode stopped and ended, and does not write again.
  if (!started && ended) return;
  // One bound for the writes under way and the last one, at a stop the
  // stop's own: a device that stopped answering holds the end no longer.
  // The last write never starts beside one still held, which could land
  // after it and undo it.
  StopDeadline own;
  StopDeadline& deadline = server.write_deadline(own);
  // Kept so that the log line can say how long the device was given, after the waits have used
  // that time up.
  const double given = deadline.left();
  // False means an earlier write is still held, and the last write is then skipped. This call also
  // records a finished preview in the project before the last sidecar is written.
  const bool settled = finish_background_work(given);
  const fs::path vxl_path = server.config.ugc_vxl_path;
  const fs::path sidecar_path = server.config.ugc_sidecar_path;
  const auto unwritten = [&] {
    ugc_log().error("Stopping with {} and {} unwritten: their device has taken nothing for {:.1f} s",
                    escape_control(vxl_path.string()), escape_control(sidecar_path.string()), given);
  };
  std::future<std::string> final_write;
  if (!settled) {
    unwritten();
  } else {
    final_write = start_final_write(vxl_path, sidecar_path);
    // Only what the first wait left of the time is spent here.
    if (!job_done(final_write, deadline.left())) {
      unwritten();
      // Letting go of the future makes the valid() test below skip the result; the job itself is
      // not stopped by this.
      final_write = {};
    }
  }
  if (final_write.valid()) {
    const std::string error = final_write.get();
    if (error.empty()) {
      // Cleared only once the last write is known to have gone through.
      dirty_ = false;
    } else {
      ugc_log().error("UGC final project checkpoint failed: {}", error);
    }
  }
  // Connection state ends with the session. The ended flag makes on_tick stop after its polling
  // and makes request_save refuse.
  host_connection_.reset();
  marker_reveals_.clear();
  started = false;
  ended = true;
}

// The last write: map and sidecar, both serialised and written off this thread.
std::future<std::string> UGCMode::start_final_write(const fs::path& vxl_path, const fs::path& sidecar_path) {
  // The shared pointers keep the map and the project alive for the job, even if the world manager
  // goes first. Serialising inside the job depends on neither of them being edited once the mode
  // is shutting down, unlike start_save_pass, which takes its data beforehand.
  std::shared_ptr<const ServerVXL> map;
  if (server.world_manager) map = server.world_manager->map;
  return start_detached_job(
      "map creator save",
      [map, vxl_path, sidecar_path, project = project, write = file_write]() -> std::string {
        try {
          // The map goes first and both writes share one try block, so when the map fails the old
          // sidecar stays as it was.
          if (map && !vxl_path.empty()) {
            const voxel::Bytes bytes = map->generate_vxl();
            write(vxl_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          }
          if (!sidecar_path.empty()) write(sidecar_path, project->sidecar_text());
          return {};
        } catch (const std::exception& error) {
          return error.what();
        }
      });
}

// Collects finished jobs first, since that is what lets write_running() turn false. Waiting saves
// go before a checkpoint: a save writes the sidecar too and clears dirty_, which makes the
// checkpoint needless. The interval gathers a burst of edits into one write.
void UGCMode::on_tick(long long) {
  poll_background_work();
  if (ended) return;
  advance_marker_reveals();
  if (!save_waiting_.empty() && !write_running()) start_save_pass();
  if (!dirty_ || write_running()) return;
  if (now() - last_checkpoint_at_ < CHECKPOINT_SECONDS) return;
  start_checkpoint();
}

// ------------------------------------------------------------------ background writes

void UGCMode::start_checkpoint() {
  // Stamped at the start and not at the end, so a write that fails also waits out the interval
  // before the next try.
  last_checkpoint_at_ = now();
  // The text is taken here, so the job works on a fixed snapshot while the project goes on
  // changing.
  const std::string text = project->sidecar_text();
  // Cleared together with the snapshot. An edit made while the job runs sets it again and gets its
  // own checkpoint; clearing it on completion would lose that edit.
  dirty_ = false;
  const fs::path path = server.config.ugc_sidecar_path;
  checkpoint_write_ = start_detached_job("map creator save", [write = file_write, path, text] {
    return write_bytes_atomically(write, path, text);
  });
}

void UGCMode::start_save_pass() {
  // One pass answers everyone who was waiting when it began. Requests that come in during the
  // write go to the emptied list and wait for the next pass, because this snapshot may lack their
  // latest edits.
  save_taken_ = std::move(save_waiting_);
  // A moved-from vector has no promised contents, so it is emptied explicitly.
  save_waiting_.clear();
  voxel::Bytes map_bytes;
  std::string prepare_error;
  try {
    if (server.world_manager && server.world_manager->map) map_bytes = server.world_manager->map->generate_vxl();
  } catch (const std::exception& error) {
    // A failure to serialise is carried through the job, so that it reaches finish_save and the
    // waiting players the same way a failed write does.
    prepare_error = error.what();
  }
  const std::string text = project->sidecar_text();
  dirty_ = false;
  const fs::path vxl_path = server.config.ugc_vxl_path;
  const fs::path sidecar_path = server.config.ugc_sidecar_path;
  // Shared, so copying the job's closure does not copy the whole map.
  auto bytes = std::make_shared<const voxel::Bytes>(std::move(map_bytes));
  save_write_ = start_detached_job("map creator save", [=, write = file_write]() -> std::string {
    if (!prepare_error.empty()) return prepare_error;
    // No bytes means there was no map to serialise, and only the sidecar is written. Otherwise the
    // map goes first and its failure leaves the sidecar alone.
    if (!bytes->empty()) {
      std::string error = write_bytes_atomically(
          write, vxl_path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!error.empty()) return error;
    }
    return write_bytes_atomically(write, sidecar_path, text);
  });
}

// Taking the result with get() makes the future invalid, so a finished checkpoint is handled
// exactly once.
void UGCMode::finish_checkpoint(double wait_seconds) {
  if (!job_done(checkpoint_write_, wait_seconds)) return;
  const std::string error = checkpoint_write_.get();
  if (error.empty()) {
    // Noted so that a later failure counts as new and is logged again.
    checkpoint_refusals_.went_through();
    return;
  }
  // The edits did not reach the disk, so a later tick has to try again.
  dirty_ = true;
  // Tried again every second: said once per cause.
  if (checkpoint_refusals_.failed(error)) ugc_log().warning("UGC metadata checkpoint failed: {}", error);
}

// Collects a finished save and sends its outcome to the players who asked for it.
void UGCMode::finish_save(double wait_seconds) {
  if (!job_done(save_write_, wait_seconds)) return;
  const std::string error = save_write_.get();
  if (!error.empty()) {
    dirty_ = true;
    ugc_log().warning("UGC save request failed: {}", error);
  }
  const std::string_view text = error.empty() ? SAVE_SUCCESS_STRING : SAVE_ERROR_STRING;
  for (const ConnectionRef& ref : save_taken_) {
    // A player may have left during the write, so connections are kept as references and looked up
    // again here.
    Connection* connection = server.find_connection(ref);
    if (connection == nullptr) continue;
    // Caught for each connection, so one failed send does not keep the others from their answer.
    try {
      connection->send(build_localised_overlay(text, {}, false, true), true);
    } catch (const std::exception& send_error) {
      ugc_log().debug("UGC save ack send failed: {}", send_error.what());
    }
  }
  save_taken_.clear();
}

// An uploaded image becomes the current preview only once it has been written. Until then it sits
// in preview_pending_, which is emptied on either outcome so that the next upload can be accepted.
void UGCMode::finish_preview(double wait_seconds) {
  if (!job_done(preview_write_, wait_seconds)) return;
  const std::string error = preview_write_.get();
  auto bytes = std::move(preview_pending_);
  preview_pending_.reset();
  if (!error.empty()) {
    // A positive wait comes from shutdown. The polling done on each tick passes 0 and drops a
    // failed preview without a log line.
    if (wait_seconds > 0) ugc_log().warning("UGC preview checkpoint did not finish: {}", error);
    return;
  }
  preview_ = std::move(bytes);
  // The project refers to the image only from now on, and the dirty flag gets that into the next
  // sidecar.
  project->use_overhead_image = true;
  project->modified_since_publish = true;
  dirty_ = true;
}

void UGCMode::finish_preview_load(double wait_seconds) {
  if (!job_done(preview_load_, wait_seconds)) return;
  // Null when there was no acceptable file at the start.
  auto loaded = preview_load_.get();
  // An upload accepted meanwhile is newer than the file read at start.
  if (!preview_ && loaded) preview_ = std::move(loaded);
}

// Zero waits, so a tick never blocks on a disk.
void UGCMode::poll_background_work() {
  finish_checkpoint(0);
  finish_save(0);
  finish_preview(0);
  finish_preview_load(0);
}

// The four waits share one deadline, and left() is worked out afresh for each. With 5 seconds, a
// checkpoint that takes 3 leaves 2 for the rest. After the deadline the wait is 0, which still
// collects jobs that are already done.
bool UGCMode::finish_background_work(double seconds) {
  const double deadline = server.clock.monotonic() + seconds;
  const auto left = [&] { return deadline - server.clock.monotonic(); };
  finish_checkpoint(left());
  finish_save(left());
  finish_preview(left());
  finish_preview_load(left());
  // A collected future is no longer valid, so true means nothing is left under way or uncollected.
  return !checkpoint_write_.valid() && !save_write_.valid() && !preview_write_.valid() &&
         !preview_load_.valid();
}

// True means the request was accepted, not that the files are written; the player hears the
// outcome from finish_save. If a write is already running, on_tick starts the pass later.
bool UGCMode::request_save(Player& player) {
  if (!is_host(player) || ended || player.connection == nullptr) return false;
  // The reference is stored instead of the pointer, since the connection may be gone when the save
  // finishes.
  const auto ref = server.connection_ref(*player.connection);
  if (!ref) return false;
  save_waiting_.push_back(*ref);
  if (!write_running()) start_save_pass();
  return true;
}

// ------------------------------------------------------------------ ownership

bool UGCMode::is_host_connection(const Connection& connection) const {
  // With an owner id configured, the account alone decides and host_connection_ is not consulted.
  if (!server.config.ugc_owner_legacy_id.empty()) {
    // Ownership by account: the player's verified legacy id, never a typed name.
    const Player* player = connection.player;
    return player != nullptr && player->account_legacy_id &&
           *player->account_legacy_id == server.config.ugc_owner_legacy_id;
  }
  // Without an owner id the host is the connection remembered by configure_initial_info_for; while
  // none is remembered, nobody is host.
  const auto ref = server.connection_ref(connection);
  return ref && host_connection_ && *ref == *host_connection_;
}

// A player without a connection is never the host.
bool UGCMode::is_host(Player& player) {
  return player.connection != nullptr && is_host_connection(*player.connection);
}

void UGCMode::on_player_leave(Player& player) {
  if (player.connection != nullptr && host_connection_) {
    const auto ref = server.connection_ref(*player.connection);
    // Frees the host role without passing it on. The next connection for which initial info is
    // prepared takes it, not a player who is already in the session.
    if (ref && *ref == *host_connection_) host_connection_.reset();
  }
  // The rate limits are keyed by player id, so they are dropped here lest a later player with the
  // same id inherit a wait.
  next_paint_cue_.erase(player.id);
  next_preview_answer_.erase(player.id);
  next_refresh_answer_.erase(player.id);
  if (player.connection != nullptr) {
    if (const auto ref = server.connection_ref(*player.connection)) {
      // Stops a half-sent marker reveal for this connection.
      std::erase_if(marker_reveals_, [&](const MarkerReveal& reveal) { return reveal.connection == *ref; });
    }
  }
}

// ------------------------------------------------------------------ join hooks

void UGCMode::configure_initial_info(InitialInfoContent& info) {
  // Both names carry the baseplate's stem and not the name of the project.
  info.map_name = project->baseplate;
  info.filename = project->baseplate;
  info.disabled_tools.clear();
  // The packet lists what is disabled, so the tools of the builder class are gathered first and
  // the complement is sent.
  std::set<int> enabled;
  if (const ClassItems* items = class_items(CLASS_UGCBUILDER)) {
    for (int slot = 0; slot < CLASS_NOOF_ITEMS; ++slot) {
      // Entries in these two slots are not counted as enabled, so a tool id found only there ends
      // up in the disabled list.
      if (slot == CLASS_PREFABS || slot == CLASS_UGC_TOOLS) continue;
      for (int tool : items->slot(slot)) enabled.insert(tool);
    }
  }
  // Both ends are included, so 65 tool ids are considered.
  for (int tool = 0; tool <= 64; ++tool)
    if (!enabled.contains(tool)) info.disabled_tools.push_back(tool);
  info.disabled_classes.clear();
  for (int id = 0; id <= 17; ++id)
    if (id != CLASS_UGCBUILDER) info.disabled_classes.push_back(id);
  info.map_is_ugc = MAP_IS_UGC_CLIENT;
  info.ugc_mode = ugc_mode_id(project->target_mode);
  info.ugc_prefab_sets = {std::to_string(project->prefab_terrain().prefab_tag)};
  // Without colours of its own the project leaves the ones already in the info untouched.
  if (!project->ground_colors.empty()) {
    info.ground_colors.clear();
    for (const UGCColor& color : project->ground_colors) info.ground_colors.push_back(color);
  }
  info.enable_minimap = true;
  info.enable_colour_picker = true;
  info.enable_colour_palette = true;
  info.enable_deathcam = false;
  info.enable_spectator = false;
  info.enable_player_score = false;
  info.enable_fall_on_water_damage = false;
  info.friendly_fire = false;
  info.enable_corpse_explosion = false;
}

void UGCMode::configure_initial_info_for(Connection& connection, InitialInfoContent& info) {
  // With no owner id, the first connection to get here becomes host and stays so while the server
  // can still find it. A host that vanished is replaced here even if its leave was never handled.
  // With an owner id set, nothing is remembered.
  if (server.config.ugc_owner_legacy_id.empty()) {
    const bool host_present = host_connection_ && server.find_connection(*host_connection_) != nullptr;
    if (!host_present) host_connection_ = server.connection_ref(connection);
  }
  info.map_is_ugc = MAP_IS_UGC_CLIENT;
}

void UGCMode::send_pre_validation_map_data(Connection& connection) {
  // Sends the raw VXL as one deflate stream, cut into chunks between a start and an end packet.
  // Holding the shared pointer keeps the bytes alive for the whole transfer.
  std::shared_ptr<const voxel::Bytes> raw;
  if (server.world_manager) raw = server.world_manager->map_raw_bytes;
  // Checked before the start packet, so a client is not left with a transfer that was opened and
  // never filled.
  if (!raw) throw std::runtime_error("UGC editor has no source VXL snapshot to transfer");
  connection.send(protocol::MapDataStart{}.generate(), true);
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("zlib initialisation failed");
  std::vector<std::uint8_t> out;
  auto send_chunks = [&](std::vector<std::uint8_t>& data, int percent) {
    // Cuts the compressed bytes to what one chunk can carry: 150000 bytes go out as 65535, 65535
    // and 18930. The buffer is emptied afterwards for the next round.
    for (std::size_t at = 0; at < data.size(); at += UGC_MAP_CHUNK_PAYLOAD_LIMIT) {
      protocol::MapDataChunk chunk;
      const std::size_t end = std::min(data.size(), at + UGC_MAP_CHUNK_PAYLOAD_LIMIT);
      chunk.data.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end));
      chunk.percent_complete = static_cast<std::uint8_t>(percent);
      connection.send(chunk.generate(), true);
    }
    data.clear();
  };
  auto pump = [&](int flush) {
    std::array<std::uint8_t, 4096> buffer{};
    int status = Z_OK;
    // A completely filled buffer may mean that deflate holds more output, so the loop goes on
    // until space is left over. When finishing, it also has to see Z_STREAM_END, or the end of the
    // stream could be missing.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      status = deflate(&stream, flush);
      // Only the part of the buffer that deflate filled is kept.
      out.insert(out.end(), buffer.begin(), buffer.begin() + (buffer.size() - stream.avail_out));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  };
  const std::size_t total = raw->size();
  std::size_t consumed = 0;
  while (consumed < total) {
    const std::size_t slice = std::min(VXL_SOURCE_CHUNK_SIZE, total - consumed);
    // The cast is there because zlib's input pointer may be declared non-const; deflate only reads
    // from it.
    stream.next_in = const_cast<Bytef*>(raw->data() + consumed);
    stream.avail_in = static_cast<uInt>(slice);
    pump(Z_NO_FLUSH);
    consumed += slice;
    // Deflate may keep a slice to itself and produce nothing yet, in which case no chunk is sent
    // this round.
    if (!out.empty()) {
      // Progress is measured in source bytes read, not in compressed bytes sent: 300000 of 1200000
      // gives 25. The loop body runs only when total is above zero, so the division is sound.
      send_chunks(out, static_cast<int>(std::min<std::size_t>(100, consumed * 100 / total)));
    }
  }
  stream.next_in = nullptr;
  stream.avail_in = 0;
  // Pushes out what deflate still holds along with the end of the stream, which then goes out
  // marked as 100 percent.
  pump(Z_FINISH);
  deflateEnd(&stream);
  if (!out.empty()) send_chunks(out, 100);
  connection.send(protocol::MapDataEnd{}.generate(), true);
  ugc_log().info("Sent UGC host VXL to {}: raw={} bytes",
                 connection.player ? escape_control(connection.player->name) : std::string("client"), total);
}

// Presents a session with one open team, whose only class is the builder, and with the other team
// and team swaps locked. The prefab list is the same palette that allows_class_selection checks
// against.
void UGCMode::configure_state_data(StateDataContent& state) {
  state.team1_classes = {CLASS_UGCBUILDER};
  state.team2_classes.clear();
  state.team1_locked = false;
  state.team2_locked = true;
  state.team1_locked_class = false;
  state.team2_locked_class = true;
  state.lock_team_swap = true;
  state.lock_spectator_swap = true;
  state.team1_show_score = false;
  state.team1_show_max_score = false;
  state.team2_show_score = false;
  state.team2_show_max_score = false;
  state.team1_infinite_blocks = true;
  state.team2_infinite_blocks = true;
  state.score_limit = 0;
  state.prefabs = server.config.ugc_prefabs;
}

// Directs the client to TEAM1, matching prepare_join_team and allows_team_change, which accept no
// other team.
void UGCMode::send_post_state_data(Connection& connection) {
  protocol::ForceTeamJoin force;
  force.team_id = static_cast<std::uint8_t>(TEAM1);
  force.instant = false;
  connection.send(force.generate(), true);
}

// The requested team is ignored.
std::optional<int> UGCMode::prepare_join_team(int) { return TEAM1; }

std::optional<ClassSelection> UGCMode::prepare_join_selection(int, const ClassSelection& selection) {
  // A wholly empty selection is passed on as it is, without being normalised.
  if (selection.prefabs.empty() && selection.ugc_tools.empty() && selection.loadout.empty()) return selection;
  std::vector<std::string> prefabs(selection.prefabs.begin(),
                                   selection.prefabs.begin() +
                                       std::min<std::ptrdiff_t>(UGC_MAX_LOADOUT_PREFABS,
                                                                static_cast<std::ptrdiff_t>(selection.prefabs.size())));
  // Prefabs take their places first and tools get what remains: four prefabs and three tools
  // become four and one. The prefabs were cut to five above, so this cannot go below zero.
  const std::size_t room = UGC_MAX_LOADOUT_PREFABS - prefabs.size();
  std::vector<int> tools(selection.ugc_tools.begin(),
                         selection.ugc_tools.begin() +
                             std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(room),
                                                      static_cast<std::ptrdiff_t>(selection.ugc_tools.size())));
  // The class is set to the builder whatever the player asked for.
  return normalize_server_selection(server.config, CLASS_UGCBUILDER, selection.loadout, prefabs, tools);
}

// Unlike the trimming done at a join, a selection with too many entries is refused here as a
// whole. Prefab names have to be in the palette, ignoring ASCII case, and tool ids run from 0 to
// UGC_ITEM_COUNT - 1.
std::optional<bool> UGCMode::allows_class_selection(Player&, const ClassSelection& selection) {
  if (selection.class_id != CLASS_UGCBUILDER) return false;
  if (selection.prefabs.size() + selection.ugc_tools.size() > static_cast<std::size_t>(UGC_MAX_LOADOUT_PREFABS)) {
    return false;
  }
  for (const std::string& name : selection.prefabs) {
    const std::string folded = fold_ascii(name);
    const auto& palette = server.config.ugc_prefabs;
    if (std::none_of(palette.begin(), palette.end(), [&](const std::string& p) { return fold_ascii(p) == folded; })) {
      return false;
    }
  }
  return std::all_of(selection.ugc_tools.begin(), selection.ugc_tools.end(),
                     [](int tool) { return tool >= 0 && tool < UGC_ITEM_COUNT; });
}

// A tool may be equipped only if it is in the player's own loadout.
std::optional<bool> UGCMode::allows_equipped_tool(const Player& player, int tool) {
  return std::find(player.loadout.begin(), player.loadout.end(), tool) != player.loadout.end();
}

std::optional<bool> UGCMode::allows_team_change(Player&, int team) { return team == TEAM1; }

// ------------------------------------------------------------------ replication

void UGCMode::reveal_to(Connection& connection) {
  // The full picture for one connection, also used to answer a refresh request. Placements and
  // objectives go out completely; markers may continue over later ticks.
  send_initial_batch(connection);
  send_objectives(&connection);
  reveal_markers(connection);
}

void UGCMode::send_initial_batch(Connection& connection) {
  const auto& placements = project->placements;
  std::size_t at = 0;
  // Runs at least once, so a project without placements still sends one empty batch.
  do {
    protocol::InitialUGCBatch batch;
    const std::size_t end = std::min(placements.size(), at + BATCH_SIZE);
    for (std::size_t i = at; i < end; ++i) {
      const UGCPlacement& p = placements[i];
      protocol::UGCBatchEntity entity;
      entity.mode = static_cast<std::uint8_t>(ugc_mode_id(p.mode));
      entity.ugc_item_id = static_cast<std::uint8_t>(p.item_id);
      entity.x = static_cast<std::uint16_t>(p.x);
      entity.y = static_cast<std::uint16_t>(p.y);
      entity.z = static_cast<std::uint16_t>(p.z);
      batch.items.push_back(entity);
    }
    connection.send(batch.generate(), true);
    at = end;
  } while (at < placements.size());
}

// A null connection means the packet is broadcast, which the editing methods use after a change
// that can affect the objectives.
void UGCMode::send_objectives(Connection* connection) {
  const UGCValidation validation = project->validation();
  protocol::UGCObjectives packet;
  packet.mode = static_cast<std::uint8_t>(ugc_mode_id(validation.mode));
  packet.noOfObjectives = static_cast<std::uint8_t>(validation.objectives.size());
  const auto& types = ugc_objective_types();
  for (const UGCObjectiveStatus& row : validation.objectives) {
    // The wire carries an objective as its position in the objective catalogue.
    const auto found = std::find_if(types.begin(), types.end(),
                                    [&](const UgcObjectiveType& type) { return type.name == row.objective_id; });
    packet.objective_ids.push_back(static_cast<std::uint8_t>(std::distance(types.begin(), found)));
    packet.objective_values.push_back(row.value);
  }
  if (connection != nullptr) {
    connection->send(packet.generate(), true);
  } else {
    server.broadcast(packet.generate(), nullptr, true, true, false);
  }
}

void UGCMode::create_marker(const UGCPlacement& placement, bool announce) {
  // A placement has at most one marker, so asking for it again changes nothing.
  if (!server.entity_registry || markers_.contains(placement)) return;
  try {
    EntityPlacement options;
    options.state = marker_team(placement.item_id);
    options.kind = "ugc_marker";
    MapEntity& entity = server.entity_registry->place(UGC_MARKER_ENTITY_TYPE, placement.x, placement.y, placement.z,
                                                      std::move(options));
    // Set before the broadcast below, so an announced marker already carries its mode and item.
    entity.ugc_mode = ugc_mode_id(placement.mode);
    entity.int_properties = {placement.item_id};
    // This map is how destroy_marker gets from a placement back to its entity.
    markers_[placement] = entity.entity_id;
    if (announce) server.broadcast_create_entity(entity);
  } catch (const EntityIdExhausted&) {
    // A full registry refuses every marker alike: a project load or a run of
    // placements says so now and then, with the count.
    if (const auto held = exhausted_log_.admit(0, now()))
      ugc_log().warning("UGC marker entity id space exhausted{}", held_back_note(*held));
  }
}

void UGCMode::destroy_marker(const UGCPlacement& placement) {
  const auto found = markers_.find(placement);
  if (found == markers_.end()) return;
  // The id is copied out first, because erasing the entry invalidates the iterator.
  const int id = found->second;
  markers_.erase(found);
  if (server.entity_registry) server.entity_registry->remove(id);
  server.broadcast_destroy_entity(id);
}

void UGCMode::reveal_markers(Connection& connection) {
  if (!server.entity_registry) return;
  const auto ref = server.connection_ref(connection);
  if (ref) {
    // A new reveal replaces an unfinished one for the same connection, so a refresh starts over
    // and does not run beside the old pass.
    std::erase_if(marker_reveals_, [&](const MarkerReveal& reveal) { return reveal.connection == *ref; });
  }
  MarkerReveal reveal{ref.value_or(ConnectionRef{}), {}, 0};
  reveal.ids.reserve(markers_.size());
  // The ids are a snapshot. Markers placed later reach clients through their own announcement in
  // create_marker.
  for (const auto& [placement, id] : markers_) reveal.ids.push_back(id);
  // The first batch goes out at once, and a small project is finished without waiting for a tick.
  if (advance_marker_reveal(connection, reveal)) return;
  if (ref) {
    marker_reveals_.push_back(std::move(reveal));
  } else {
    // A connection the server cannot find again later gets everything now.
    while (!advance_marker_reveal(connection, reveal)) {
    }
  }
}

bool UGCMode::advance_marker_reveal(Connection& connection, MarkerReveal& reveal) {
  std::size_t sent = 0;
  std::size_t walked = 0;
  // Two limits bound the work of one call: markers sent and ids looked at. The second matters when
  // many ids are stale and nothing is being sent for them.
  while (reveal.next < reveal.ids.size() && sent < MARKER_REVEAL_BATCH && walked < MARKER_REVEAL_WALK) {
    // The position moves on before the checks, so a skipped id is not looked at again.
    const int id = reveal.ids[reveal.next++];
    ++walked;
    // A marker removed since the reveal began is gone, or its id now names another entity.
    const MapEntity* entity = server.entity_registry ? server.entity_registry->get(id) : nullptr;
    if (entity == nullptr || entity->kind != "ugc_marker") continue;
    if (send_create_entity_to(connection, *entity)) ++sent;
  }
  // True once the whole list has been walked, even if some ids were skipped.
  return reveal.next >= reveal.ids.size();
}

void UGCMode::advance_marker_reveals() {
  if (marker_reveals_.empty()) return;
  // The list is taken out and rebuilt from the reveals that still have ids left. Reveals whose
  // connection has gone are dropped on the way.
  std::vector<MarkerReveal> reveals = std::move(marker_reveals_);
  marker_reveals_.clear();
  for (MarkerReveal& reveal : reveals) {
    Connection* connection = server.find_connection(reveal.connection);
    if (connection == nullptr) continue;
    if (!advance_marker_reveal(*connection, reveal)) marker_reveals_.push_back(std::move(reveal));
  }
}

// Limits how often one player can ask for everything again. A refused request leaves the time
// alone, so asking repeatedly does not prolong the wait.
bool UGCMode::answer_refresh_request(Player& player) {
  if (player.connection == nullptr || !player.connection->in_game) return false;
  const double at = now();
  const auto found = next_refresh_answer_.find(player.id);
  if (found != next_refresh_answer_.end() && at < found->second) return false;
  next_refresh_answer_[player.id] = at + REFRESH_REQUEST_INTERVAL;
  reveal_to(*player.connection);
  return true;
}

// Limits the sound and not the painting: false means no cue was played.
bool UGCMode::on_single_paint(Player& player, int x, int y, int z) {
  const double at = now();
  const auto found = next_paint_cue_.find(player.id);
  if (found != next_paint_cue_.end() && at < found->second) return false;
  next_paint_cue_[player.id] = at + PAINT_SOUND_INTERVAL;
  // Adding one half puts the sound in the middle of the voxel: 10, 20, 30 becomes 10.5, 20.5,
  // 30.5.
  audio::play_sound(server, UGC_PAINT_SOUND, 1.0, audio::SoundPosition{x + 0.5, y + 0.5, z + 0.5}, 1.0, nullptr, false);
  return true;
}

// ------------------------------------------------------------------ editing

bool UGCMode::place_object(Player& player, int x, int y, int z, int item_id, bool placing) {
  if (!is_host(player)) return false;
  std::optional<UGCPlacement> changed;
  try {
    if (placing) {
      changed = project->place_placement(x, y, z, item_id, authored_mode_for_item(item_id, project->target_mode));
    } else {
      changed = project->remove(x, y, z, item_id);
    }
  } catch (const UGCValueError&) {
    return false;
  }
  if (!changed) return false;
  dirty_ = true;
  protocol::RuntimePlaceEntity echo = protocol::empty_place_entity(97);
  echo.loop_count = static_cast<std::int32_t>(server.loop_count);
  // The echo is filled from the placement the project returned and not from the request, so
  // clients see what was actually stored or removed.
  echo.x = changed->x;
  echo.y = changed->y;
  echo.z = changed->z;
  echo.ugc_item_id = changed->item_id;
  echo.placing = placing ? 1 : 0;
  std::vector<std::uint8_t> data{97};
  const auto body = protocol::encode_place_entity_payload(echo);
  data.insert(data.end(), body.begin(), body.end());
  server.broadcast(data, nullptr, true, true, false);
  // The marker entity follows the echo, and the objectives go out last because a placement can
  // change their values.
  if (placing) {
    create_marker(*changed, true);
  } else {
    destroy_marker(*changed);
  }
  send_objectives(nullptr);
  return true;
}

// Translates the id into a code and hands over to the overload below, which makes the change.
bool UGCMode::set_target_mode(Player& player, int mode_id) {
  if (!is_host(player)) return false;
  std::string code;
  try {
    code = ugc_mode_code(mode_id);
  } catch (const UGCValueError&) {
    return false;
  }
  return set_target_mode(player, std::string_view(code));
}

bool UGCMode::set_target_mode(Player& player, std::string_view value) {
  if (!is_host(player)) return false;
  std::string code;
  try {
    // An unknown code throws here, before the project or the clients are touched.
    code = normalize_target_mode(value);
  } catch (const UGCValueError&) {
    return false;
  }
  project->set_target_mode(code);
  dirty_ = true;
  protocol::SetUGCEditMode packet;
  packet.mode = static_cast<std::uint8_t>(ugc_mode_id(code));
  server.broadcast(packet.generate(), nullptr, true, true, false);
  // Validation is tied to the target mode, so the objectives are worked out again and sent to
  // everyone.
  send_objectives(nullptr);
  return true;
}

bool UGCMode::set_title(Player& player, std::string_view value) {
  if (!is_host(player)) return false;
  // A character takes at most four bytes in UTF-8, so the first test turns away very long input
  // cheaply before code points are counted. A title over the limit is refused, not cut.
  if (value.size() > UGC_TITLE_LIMIT * 4 || cut_code_points(value, UGC_TITLE_LIMIT).size() < value.size()) return false;
  // The explicit length of 3 is needed because the set begins with a NUL, which would otherwise
  // end it at once.
  if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
  const std::size_t first = value.find_first_not_of(" \t\f\v");
  if (first == std::string_view::npos) return false;
  const std::string trimmed(value.substr(first, value.find_last_not_of(" \t\f\v") - first + 1));
  // An unchanged title is a success but causes no write.
  if (trimmed == project->title) return true;
  project->title = trimmed;
  project->modified_since_publish = true;
  dirty_ = true;
  return true;
}

bool UGCMode::set_skybox(Player& player, std::string_view value) {
  if (!is_host(player)) return false;
  // A name that cannot be normalised changes nothing.
  const std::optional<std::string> name = normalize_skybox_name(value);
  if (!name) return false;
  project->skybox_name = *name;
  project->modified_since_publish = true;
  // Keeps the loaded world's metadata in step with the project.
  if (server.world_manager) server.world_manager->map_metadata.skybox_name = *name;
  dirty_ = true;
  protocol::SkyboxData skybox;
  skybox.value = *name;
  server.broadcast(skybox.generate(), &player, true, true, false);
  try {
    // The fog follows the sky when the constants hold a row of at least three numbers for this
    // name. Otherwise the fog stays as it was, and the sky change stands and still returns true.
    if (const ConstantValue* row = constants().at("FOG_COLORS").find(*name)) {
      const std::vector<int> rgb = row->int_items();
      if (rgb.size() >= 3) {
        const MetaRgb fog{rgb[0] & 0xFF, rgb[1] & 0xFF, rgb[2] & 0xFF};
        if (server.world_manager) server.world_manager->map_metadata.fog_color = fog;
        protocol::FogColor packet;
        // Packs the channels with red highest: 16, 32, 48 gives 16 * 65536 + 32 * 256 + 48 =
        // 1056816.
        packet.color = protocol::unpack_color(static_cast<std::uint32_t>(fog[0] * 65536 + fog[1] * 256 + fog[2]));
        server.broadcast(packet.generate(), nullptr, true, true, false);
      }
    }
  } catch (const std::exception&) {
  }
  return true;
}

bool UGCMode::set_ground_colors(Player& player, const std::vector<std::vector<long long>>& rows) {
  if (!is_host(player)) return false;
  std::vector<UGCColor> kept;
  // Looks at no more rows than the limit; a longer list therefore ends with fewer kept than given
  // and fails the test below.
  for (std::size_t i = 0; i < rows.size() && i < UGC_GROUND_COLOR_LIMIT; ++i) {
    const auto& row = rows[i];
    if (row.size() != 4) continue;
    // Tested before the cast to a byte, which would turn 256 into 0.
    if (std::any_of(row.begin(), row.end(), [](long long c) { return c < 0 || c > 255; })) continue;
    kept.push_back({static_cast<std::uint8_t>(row[0]), static_cast<std::uint8_t>(row[1]),
                    static_cast<std::uint8_t>(row[2]), static_cast<std::uint8_t>(row[3])});
  }
  // All or nothing: one bad row, too many rows or an empty list leaves the old colours in place.
  if (kept.empty() || kept.size() < rows.size()) return false;
  project->ground_colors = kept;
  project->modified_since_publish = true;
  if (server.world_manager) {
    server.world_manager->map_metadata.ground_colors.assign(kept.begin(), kept.end());
  }
  dirty_ = true;
  protocol::SetGroundColors packet;
  for (const UGCColor& color : kept)
    packet.ground_colors.push_back(protocol::GroundColorRow{color[0], color[1], color[2], color[3]});
  server.broadcast(packet.generate(), &player, true, true, false);
  return true;
}

bool UGCMode::receive_preview(Player& player, std::vector<std::uint8_t> data) {
  // A valid future means an earlier upload has not been collected yet, so uploads are handled one
  // at a time and a second one is refused until then.
  if (!is_host(player) || !is_acceptable_preview(data) || preview_write_.valid()) return false;
  // One shared buffer serves both the pending preview and the job, so neither can lose the bytes
  // while the other is still using them.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  preview_pending_ = bytes;
  const fs::path path = server.config.ugc_preview_path;
  preview_write_ = start_detached_job("map creator preview", [write = file_write, path, bytes] {
    return write_bytes_atomically(
        write, path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  });
  protocol::UGCMapInfo relay;
  relay.png_data = *bytes;
  // The relay does not wait for the disk; preview_ itself changes only when finish_preview sees a
  // successful write.
  server.broadcast(relay.generate(), &player, true, true, false);
  return true;
}

bool UGCMode::send_preview(Connection& connection) {
  // The false converts to a wait of 0 seconds: a file read that has finished is picked up, and one
  // still running is not waited for.
  finish_preview_load(false);
  if (!preview_) return false;
  protocol::UGCMapInfo packet;
  packet.png_data = *preview_;
  connection.send(packet.generate(), true);
  return true;
}

bool UGCMode::answer_preview_request(Player& player) {
  if (player.connection == nullptr) return false;
  const double at = now();
  const auto found = next_preview_answer_.find(player.id);
  if (found != next_preview_answer_.end() && at < found->second) return false;
  // Set before the send, so a request that finds no preview also uses up the interval.
  next_preview_answer_[player.id] = at + PREVIEW_REQUEST_INTERVAL;
  return send_preview(*player.connection);
}

void register_ugc_mode() {
  // The name has to match the default_mode that configure_ugc_runtime sets. The factory makes a
  // new mode for the server it is given.
  register_mode("ugc", ModeClass{"UGCMode", [](TumbleforgeServer& server) -> std::unique_ptr<BaseMode> {
                                   return std::make_unique<UGCMode>(server);
                                 }});
}

}  // namespace tf
