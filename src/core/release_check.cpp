/*
 * Runs a series of self-checks on a server installation and gathers one named pass or fail item
 * for each. A check returns its success text or throws; attempt_check turns either outcome into an
 * item. The configuration comes first because it fills the ServerConfig that the map, Steam,
 * prefab and worker checks read. Component probes then exercise the linked-in code on small
 * generated data, and the last check drives a real bot worker child through two map and frame
 * exchanges over a socket pair. The finished report is printed as a whole and gives the exit code.
 */
#include "core/release_check.h"

#include <enet/enet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>

#include "base/child_spawn.h"
#include "base/clock.h"
#include "base/file_streams.h"
#include "base/log_console.h"
#include "base/pyfmt.h"
#include "bots/nav/compact_vxl.h"
#include "bots/profiles/profile_factory.h"
#include "bots/records/record_codec.h"
#include "bots/records/snapshot_transport.h"
#include "bots/records/worker_channel.h"
#include "bots/runtime/worker_host.h"
#include "core/credentials.h"
#include "discovery/steam_runtime.h"
#include "gamedata/enums.h"
#include "gamedata/text_forms.h"
#include "protocol/byte_reader.h"
#include "protocol/byte_writer.h"
#include "protocol/packet_table.h"
#include "runtime/config.h"
#include "voxel/kv6.h"
#include "voxel/map_generator.h"
#include "voxel/physics_world.h"
#include "voxel/player_mover.h"
#include "voxel/vxl.h"
#include "world/map_name.h"

namespace tf {
namespace fs = std::filesystem;

namespace {

// A failure whose message is the whole detail of the failed item.
class ReleaseCheckFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> read_release_file(const fs::path& path, std::uintmax_t limit) {
  // Regular files only: a pipe swapped in after the folder was listed would hold the check.
  std::error_code ec;
  const std::optional<std::string> text = read_file_at_most(path, limit, ec, FileKinds::regular_only);
  // The size error is picked out before the general failure, so an oversized file is reported as
  // such and not as one that cannot be read.
  if (ec == std::errc::file_too_large) throw ReleaseCheckFailure(path.string() + " is too large");
  if (!text) throw ReleaseCheckFailure("cannot read " + path.string() + ": " + ec.message());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Regular files in `folder` whose names end with `suffix` exactly, sorted.
std::vector<fs::path> files_ending_with(const fs::path& folder, std::string_view suffix) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The walk uses error codes in place of exceptions: a missing or unreadable folder gives an
  // empty list, and an error part way ends the walk with what was found so far. Callers turn an
  // empty list into their own failure.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // The entry's type has its own error code, because a failure stored in `ec` would end the
    // whole loop. An entry whose type cannot be read is just skipped.
    if (name.ends_with(suffix) && it->is_regular_file(type_ec)) found.push_back(it->path());
  }
  // Directory order is unspecified, so sorting keeps lists built from this, such as the unreadable
  // prefabs, the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

// A name the server would refuse to load fails here with the server's reason,
// and no file outside the maps folder is looked at for it.
fs::path default_map_file(const ServerConfig& config) {
  const std::string& name = config.default_map;
  if (const auto problem = map_name_problem(name))
    throw ReleaseCheckFailure("default map " + py_repr(name) + ": " + *problem);
  std::string file = name;
  // Lower case is used for the test only and the name keeps its spelling: "Arena" becomes
  // "Arena.vxl", while "Arena.VXL" stays as it is.
  if (!text_forms::lower(file).ends_with(".vxl")) file += ".vxl";
  const fs::path path = fs::path(config.maps_path) / file;
  std::error_code ec;
  // Only an existing path is tested for its place. A missing file is returned as a plain path, so
  // each caller must still check for a regular file and report it as missing.
  if (fs::exists(path, ec) && !resolve_map_path(config.maps_path, file))
    throw ReleaseCheckFailure("default map " + py_repr(name) + ": map file lies outside the maps folder");
  return path;
}

// Returns the config path as the item's detail and hands the loaded settings out through
// `anchored`. If loading throws, the caller's object is not assigned and keeps its defaults, so
// later checks must not run on it.
std::string check_config_file(const RuntimePaths& paths, ServerConfig& anchored) {
  std::error_code ec;
  // A pipe or a device was read by the selection, which kept its text.
  if (!paths.config_text && !fs::is_regular_file(paths.config, ec))
    throw ReleaseCheckFailure("missing " + paths.config.string());
  // Warnings stay in the report's keeping: the check prints only its own lines.
  ConfigLoadReport warnings;
  anchored = apply_runtime_paths(load_selected_config(paths, warnings), paths);
  // The worker the check starts later holds none of them, as the server's does not.
  withhold_credentials(anchored);
  return paths.config.string();
}

// Looks at names and file types only. The content of the default map is first read by
// check_worker_spawn.
std::string check_maps(const ServerConfig& config) {
  const fs::path folder = config.maps_path;
  const std::vector<fs::path> maps = files_ending_with(folder, ".vxl");
  if (maps.empty()) throw ReleaseCheckFailure("no VXL maps in " + folder.string());
  const fs::path default_map = default_map_file(config);
  std::error_code ec;
  if (!fs::is_regular_file(default_map, ec)) {
    throw ReleaseCheckFailure("default map is missing: " + default_map.string());
  }
  return std::to_string(maps.size()) + " VXL files; default=" + default_map.filename().string();
}

// ---- the built-in components ------------------------------------------------
// Everything is linked in, so "loads" means: each component answers a small
// real use of itself correctly.

void probe_enet() {
  if (enet_initialize() != 0) throw std::runtime_error("ENet cannot be initialised");
  enet_deinitialize();
  // Compares the version of the library linked in with that of the header compiled against. Only
  // the major number counts, so a differing minor or patch number passes.
  if (ENET_VERSION_GET_MAJOR(enet_linked_version()) != ENET_VERSION_MAJOR) {
    throw std::runtime_error("ENet library version does not match the build");
  }
}

// The samples cover a byte with its top bit set, a negative integer and a float that binary holds
// exactly, so comparing 1.5 with != is sound. Values must be read in the order they were written.
void probe_byte_codec() {
  protocol::ByteWriter writer;
  writer.write_byte(0xA5);
  writer.write_int(-123456);
  writer.write_float(1.5f);
  writer.write_string("probe");
  protocol::ByteReader reader(writer.get_data());
  // The || chain runs left to right, which keeps the reads in order. The final remaining() test
  // shows that reading used up exactly the bytes that were written.
  if (reader.read_byte() != 0xA5 || reader.read_int() != -123456 || reader.read_float() != 1.5f ||
      reader.read_string() != "probe" || reader.remaining() != 0) {
    throw std::runtime_error("byte reader and writer disagree");
  }
}

void probe_packet_classes() {
  for (const protocol::PacketInfo& info : protocol::all_packets()) {
    const std::unique_ptr<protocol::Packet> sample = protocol::make_sample_packet(info.id, 11);
    if (!sample) throw std::runtime_error("packet " + std::to_string(info.id) + " has no class");
    const std::vector<std::uint8_t> bytes = sample->generate();
    const std::unique_ptr<protocol::Packet> decoded = protocol::decode_packet_with_id(bytes);
    // The null test comes first, since a packet that cannot be decoded has nothing to compare.
    // Otherwise the decoded copy must equal the sample it was encoded from.
    if (!decoded || !decoded->equals(*sample)) {
      throw std::runtime_error("packet " + std::to_string(info.id) + " does not survive its codec");
    }
  }
}

// Members are initialised in declaration order and each is built from the one before: bytes, then
// map, then world. Reordering them would read a member before it is set.
struct ProbeWorld {
  std::vector<std::uint8_t> bytes = voxel::generate_map_file(voxel::MapKind::flat);
  std::shared_ptr<const voxel::VXL> map = std::make_shared<const voxel::VXL>(voxel::VXL::from_bytes(bytes));
  std::shared_ptr<const voxel::World> world = std::make_shared<const voxel::World>(map);

  // Height grows downwards here: z = 0 is the top, so the first solid cell found while counting up
  // is the surface. A column with nothing solid in 0 to 239 throws.
  int ground_z(int x, int y) const {
    for (int z = 0; z < 240; ++z) {
      if (map->get_solid(x, y, z)) return z;
    }
    throw std::runtime_error("the probe map has no ground");
  }
};

void probe_map(const ProbeWorld& probe) {
  // The result is not needed; the probe fails through the exception ground_z throws when the
  // column holds no solid cell.
  probe.ground_z(256, 256);
}

void probe_ray_math(const ProbeWorld& probe) {
  const int ground = probe.ground_z(256, 256);
  // The ray starts above the surface and points down, towards larger z. With ground at 200 it
  // starts at 189.5, and reaching z = 200 takes a distance of 10.5, inside the accepted range of 9
  // to 11.
  const auto hit = probe.world->hitscan_accurate({256.5, 256.5, ground - 10.5}, {0.0, 0.0, 1.0}, 64.0);
  // The distance tests are written as negated comparisons so that a NaN fails them; `distance <=
  // 9.0` would be false for NaN and let it through.
  if (!hit || hit->cell.x != 256 || hit->cell.y != 256 || hit->cell.z != ground || !(hit->distance > 9.0) ||
      !(hit->distance < 11.0)) {
    throw std::runtime_error(
        "a straight ray misses the ground (" +
        (hit ? std::to_string(hit->cell.z) + " at " + std::to_string(hit->distance) : "none") + ")");
  }
}

void probe_physics(const ProbeWorld& probe) {
  const int ground = probe.ground_z(256, 256);
  voxel::Player body(probe.world);
  body.set_position(256.5, 256.5, ground - 12.0);
  // 240 steps of 1/60 s simulate four seconds of falling.
  for (int step = 0; step < 240; ++step) body.update(1.0 / 60.0);
  const voxel::Vec3& at = body.position();
  // The body must have moved down from its start without its position passing the ground level.
  // With ground at 200 it starts at 188 and must end above 188 and at most at 200. isfinite is
  // needed because NaN would make both comparisons false and pass.
  if (!std::isfinite(at.z) || at.z <= ground - 12.0 || at.z > ground) {
    throw std::runtime_error("a falling body does not come to rest on the ground");
  }
}

void probe_navigation(const ProbeWorld& probe) {
  const bots::CompactVoxelMap compact(probe.bytes);
  // Both maps are decoded from the same bytes by separate code, so the same column must give the
  // same surface height.
  if (compact.surface_z(256, 256) != probe.ground_z(256, 256)) {
    throw std::runtime_error("the navigation map disagrees with the game map");
  }
}

void probe_model() {
  // A one-voxel model written and read back.
  const std::vector<std::uint8_t> file = voxel::write_kv6(1, 1, 1, {voxel::Kv6Point{0, 0, 0, 10, 20, 30}});
  const voxel::KV6 model = voxel::KV6::from_bytes(file);
  // The count is tested first, so front() is not called on an empty list.
  if (model.block_count() != 1 || !(model.get_points().front() == voxel::Kv6Point{0, 0, 0, 10, 20, 30})) {
    throw std::runtime_error("the model did not survive a write and read");
  }
}

std::string check_native_components() {
  // Built outside the try below, so a failure to generate or load the flat map is reported without
  // a component name in front. It also has to outlive the lambdas, which hold it by reference.
  const ProbeWorld probe;
  const std::vector<std::function<void()>> probes = {
      probe_enet,
      probe_byte_codec,
      probe_packet_classes,
      [&probe] { probe_ray_math(probe); },
      [&probe] { probe_map(probe); },
      probe_model,
      [&probe] { probe_physics(probe); },
      [&probe] { probe_navigation(probe); },
  };
  // Names and probes are matched by position alone. A probe added, removed or moved above needs
  // the same change in native_component_names, or failures carry the wrong name or index past its
  // end. The first failing probe ends the loop.
  const std::vector<std::string_view>& names = native_component_names();
  for (size_t i = 0; i < probes.size(); ++i) {
    try {
      probes[i]();
    } catch (const std::exception& error) {
      throw ReleaseCheckFailure(std::string(names[i]) + ": " + error.what());
    }
  }
  return std::to_string(probes.size()) + " modules";
}

std::string check_steam(const ServerConfig& config) {
  // With Steam switched off the item passes at once, and neither the runtime nor the bridge has to
  // be present.
  if (!config.steam.enabled) return "disabled";
  const SteamRuntimeInspection runtime = inspect_runtime(resolve_runtime_dir(config.steam));
  const fs::path bridge = resolve_helper_path(config.steam);
  std::error_code missing;
  if (!fs::is_regular_file(bridge, missing))
    throw ReleaseCheckFailure("missing Steam bridge " + bridge.string());
  const std::optional<fs::path> client = resolve_steamclient_dir(config.steam, runtime.runtime_dir);
  // Finding no client folder is not a failure; it only changes the detail text.
  if (!client) return "desktop Steam";
  return "x86 API + bridge; client=" + client->string();
}

std::string check_prefabs(const ServerConfig& config) {
  const fs::path folder = config.prefabs_path;
  const std::vector<fs::path> models = files_ending_with(folder, ".kv6");
  if (models.empty()) throw ReleaseCheckFailure("no KV6 prefabs in " + folder.string());
  std::string unreadable;
  for (const fs::path& model : models) {
    // Unreadable models are collected rather than thrown at the first one, so a single run names
    // them all, for example "a.kv6, b.kv6". The reason for each is not kept.
    if (kv6_model_problem(model).empty()) continue;
    if (!unreadable.empty()) unreadable += ", ";
    unreadable += model.filename().string();
  }
  if (!unreadable.empty()) throw ReleaseCheckFailure("unreadable KV6 prefabs: " + unreadable);
  return std::to_string(models.size()) + " KV6 files";
}

// The release check's worker child and its end of the channel; whatever
// happens, a child still running is terminated and waited for.
class ReleaseCheckWorker {
 public:
  ReleaseCheckWorker() {
    int ends[2];
    bots::WorkerChannel::make_socket_pair(ends);
    const fs::path program = bots::worker_program_path();
    ChildSpawn request;
    request.argv = {program.string(),
                    "--seed",
                    "11",
                    "--decision-hz",
                    "8.0",
                    "--path-requests-per-second",
                    "24.0",
                    "--input-capacity",
                    std::to_string(CAPACITY),
                    "--output-capacity",
                    std::to_string(CAPACITY),
                    "--parent-pid",
                    std::to_string(::getpid()),
                    "--name",
                    "TumbleforgeReleaseCheck"};
    // The child gets its end of the socket pair as standard input. Its output streams go to
    // /dev/null, so its answers come back over this same socket.
    request.stdin_fd = ends[1];
    // The report is the check's only output; the child's own log lines would garble it.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    request.stdout_fd = quiet;
    request.stderr_fd = quiet;
    request.group = ChildGroup::own_group;
    // The check runs on the main thread: the child never outlives it.
    request.parent_death_signal = SIGKILL;
    const int error = spawn_child(request, pid_);
    if (quiet >= 0) ::close(quiet);
    ::close(ends[1]);
    // A throwing constructor means the destructor will not run, so the parent's end has to be
    // closed here by hand.
    if (error != 0) {
      ::close(ends[0]);
      throw ReleaseCheckFailure("cannot start the bot worker " + program.string() + ": " +
                                std::strerror(error));
    }
    channel_ = std::make_unique<bots::WorkerChannel>(ends[0], CAPACITY, CAPACITY);
  }
  ~ReleaseCheckWorker() {
    channel_.reset();
    // A stored status means the child has already been waited for. Its pid may by now belong to
    // another process, so it must not be signalled.
    if (exit_status_) return;
    ::kill(pid_, SIGTERM);
    // The child has two seconds to end after SIGTERM, then SIGKILL follows with up to two more, so
    // leaving the scope early can take about four seconds.
    if (!wait_exit(2.0)) {
      ::kill(pid_, SIGKILL);
      wait_exit(2.0);
    }
  }
  // A copy would be a second owner that signals and waits for the same child.
  ReleaseCheckWorker(const ReleaseCheckWorker&) = delete;
  ReleaseCheckWorker& operator=(const ReleaseCheckWorker&) = delete;

  void send(const bots::WorkerInput& message, const std::string& phase) {
    // The two seconds apply to each message, not to a whole transfer. `phase` only serves the
    // failure text.
    if (!channel_->send_input_within(message, 2.0))
      throw ReleaseCheckFailure("AI child input queue blocked during " + phase);
  }
  // The next record from the child, waiting at most until `deadline`.
  std::optional<bots::WorkerOutput> receive(double deadline) {
    // Even after the deadline there is a last look of 10 ms, so a record that has already arrived
    // can still be taken. An empty result ends the caller's loop.
    const double left = std::max(0.01, deadline - release_check_seconds());
    if (!channel_->wait_for_record(left)) return std::nullopt;
    std::optional<bots::Bytes> bytes = channel_->take();
    channel_->flush_credits();
    if (!bytes) return std::nullopt;
    return bots::decode_worker_output(*bytes);
  }
  // True when the child ended within `seconds`.
  bool wait_exit(double seconds) {
    // Polls every 2 ms, testing the child before the clock, so it is looked at at least once. Do
    // not call this again after it returned true: the child is reaped, so another waitpid would
    // fail and replace the real status with -1.
    const double deadline = release_check_seconds() + seconds;
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        exit_status_ = child_exit_code(status);
        return true;
      }
      // An error from waitpid counts as an ended child with status -1, which check_worker_spawn
      // then reports as a failure instead of waiting on.
      if (got < 0) {
        exit_status_ = -1;
        return true;
      }
      if (release_check_seconds() >= deadline) return false;
      ::usleep(2000);
    }
  }
  // Gives -1 as well while no end of the child has been seen, so it means something only after
  // wait_exit returned true.
  int exit_status() const { return exit_status_.value_or(-1); }

  static double release_check_seconds() { return system_clock().monotonic(); }

 private:
  // The child's command line and the parent's WorkerChannel both take their capacities from here,
  // which keeps the two sides in agreement.
  static constexpr int CAPACITY = 8;
  pid_t pid_ = -1;
  std::unique_ptr<bots::WorkerChannel> channel_;
  // Empty until wait_exit has seen the child end; the destructor takes an empty value as a child
  // it still has to stop.
  std::optional<int> exit_status_;
};

// Builds a two-player scene: the observing bot on team 2 looks along +x, and a human on team 3 at
// x = 10 looks back along -x. Both phases use it and differ only in frame id, map epoch and
// creation time.
bots::PerceptionFrame release_check_frame(std::int64_t frame_id, std::int64_t map_epoch,
                                          const bots::BotProfile& profile) {
  bots::PlayerSnapshot observer;
  observer.player_id = 1;
  observer.generation = 1;
  observer.team = 2;
  observer.class_id = 0;
  observer.alive = true;
  observer.spawned = true;
  observer.orientation = {1.0, 0.0, 0.0};
  observer.health = 100;
  observer.tool = RIFLE_TOOL;
  observer.blocks = 50;
  observer.ammo_clip = 10;
  observer.ammo_reserve = 50;
  observer.is_bot = true;
  // The enemy starts as a copy, so whatever is not overridden below, such as health, tool and
  // ammunition, equals the observer's.
  bots::PlayerSnapshot enemy = observer;
  enemy.player_id = 2;
  enemy.team = 3;
  enemy.position = {10.0, 0.0, 0.0};
  enemy.eye = {10.0, 0.0, 0.0};
  enemy.orientation = {-1.0, 0.0, 0.0};
  enemy.is_bot = false;

  bots::PerceptionFrame frame;
  frame.frame_id = frame_id;
  frame.map_epoch = map_epoch;
  frame.mode_epoch = 1;
  frame.topology_version = 0;
  // Id and generation must match those of the observer's entry in `players`, both 1.
  frame.observer_id = 1;
  frame.observer_generation = 1;
  frame.created_at = system_clock().monotonic();
  frame.mode_id = "tdm";
  frame.players = {observer, enemy};
  frame.profile = profile;
  return frame;
}

void send_release_check_snapshot(ReleaseCheckWorker& worker, const bots::MapSnapshot& snapshot,
                                 std::int64_t transfer_id) {
  const std::string phase = "snapshot transfer " + std::to_string(transfer_id);
  for (const bots::WorkerInput& message : bots::encode_map_snapshot(snapshot, transfer_id).messages())
    worker.send(message, phase);
}

// A real worker child must load the default map and make a genuine decision:
// the second phase stands apart so that a heartbeat cannot pass for one.
std::string check_worker_spawn(const ServerConfig& config) {
  constexpr double cold_timeout = 30.0;
  constexpr double intent_timeout = 10.0;
  const fs::path map_file = default_map_file(config);
  std::error_code ec;
  // Tested again although check_maps does the same, because run_release_check goes on to this
  // check even when the maps item failed.
  if (!fs::is_regular_file(map_file, ec))
    throw ReleaseCheckFailure("default map is missing: " + map_file.string());
  bots::MapSnapshot snapshot;
  snapshot.raw_vxl =
      read_release_file(map_file, static_cast<std::uintmax_t>(bots::MAX_SNAPSHOT_DECODED_BYTES));
  if (snapshot.raw_vxl.empty()) throw ReleaseCheckFailure("default map is empty: " + map_file.string());
  snapshot.map_epoch = 1;
  snapshot.topology_version = 0;
  snapshot.mode_id = "tdm";
  snapshot.map_name = map_file.stem().string();
  const std::string map_name = map_file.filename().string();
  const bots::BotProfile profile = bots::ProfileFactory(11).create("normal");

  // Started only once the map has been read and the profile built, so the failures above never
  // involve a child. From here on a throw leaves stopping it to the destructor.
  ReleaseCheckWorker worker;
  send_release_check_snapshot(worker, snapshot, 1);
  worker.send(release_check_frame(1, 1, profile), "full-map frame");
  std::optional<bots::WorkerHeartbeat> full_map;
  // Fixed once before the loop, so other records arriving in between do not extend the wait.
  const double cold_deadline = ReleaseCheckWorker::release_check_seconds() + cold_timeout;
  while (!full_map) {
    std::optional<bots::WorkerOutput> output = worker.receive(cold_deadline);
    if (!output) break;
    const auto* heartbeat = std::get_if<bots::WorkerHeartbeat>(&*output);
    // All three numbers must fit. A heartbeat sent after the map arrived but before the frame was
    // handled, with processed_frame_id 0, is passed over and the loop reads on.
    if (heartbeat != nullptr && heartbeat->map_epoch == 1 && heartbeat->processed_frame_id >= 1 &&
        heartbeat->snapshot_transfer_id == 1)
      full_map = *heartbeat;
  }
  if (!full_map)
    throw ReleaseCheckFailure("AI child returned no full-map frame heartbeat for " + map_name + " within " +
                              py_float_repr(cold_timeout) + "s");

  bots::MapSnapshot intent_map;
  // Epoch, transfer and frame all move on to 2, so a late heartbeat or intent from the first phase
  // is not counted for this one. raw_vxl is left unset: this phase sends no map file.
  intent_map.map_epoch = 2;
  intent_map.topology_version = 0;
  intent_map.mode_id = "tdm";
  intent_map.map_name = "release-check-intent";
  send_release_check_snapshot(worker, intent_map, 2);
  worker.send(release_check_frame(2, 2, profile), "intent-phase frame");
  bool intent_heartbeat = false;
  std::optional<bots::BotIntent> intent;
  const double intent_deadline = ReleaseCheckWorker::release_check_seconds() + intent_timeout;
  // The heartbeat and the intent may come in either order and both are required. If several
  // intents for frame 2 arrive before the heartbeat, the last one is kept.
  while (!intent_heartbeat || !intent) {
    std::optional<bots::WorkerOutput> output = worker.receive(intent_deadline);
    if (!output) break;
    if (const auto* heartbeat = std::get_if<bots::WorkerHeartbeat>(&*output)) {
      if (heartbeat->map_epoch == 2 && heartbeat->processed_frame_id >= 2 &&
          heartbeat->snapshot_transfer_id == 2)
        intent_heartbeat = true;
    } else if (const auto* decided = std::get_if<bots::BotIntent>(&*output);
               decided && decided->frame_id == 2) {
      intent = *decided;
    }
  }
  if (!intent_heartbeat || !intent) {
    std::string missing;
    if (!intent_heartbeat) missing = "intent-phase heartbeat";
    // With both missing the text reads "intent-phase heartbeat or bot intent"; with one missing it
    // names just that one.
    if (!intent) missing += std::string(missing.empty() ? "" : " or ") + "bot intent";
    throw ReleaseCheckFailure("AI child returned no " + missing + " during separate intent phase within " +
                              py_float_repr(intent_timeout) + "s");
  }

  worker.send(bots::WorkerShutdown{}, "shutdown");
  constexpr double exit_timeout = 10.0;
  // Ending on request is part of the check, so the child must exit by itself here, and with status
  // 0, before the item passes.
  if (!worker.wait_exit(std::max(2.0, exit_timeout)))
    throw ReleaseCheckFailure("AI child did not exit within " + py_float_repr(exit_timeout) + "s");
  if (worker.exit_status() != 0)
    throw ReleaseCheckFailure("child exited with status " + std::to_string(worker.exit_status()));
  const std::string role = intent->debug_role.empty() ? "-" : intent->debug_role;
  return "AI child processed full map " + map_name +
         " (heartbeat batch=" + std::to_string(full_map->batch_id) +
         "); SimpleBotBrain intent frame=" + std::to_string(intent->frame_id) + " role=" + role +
         "; exited 0";
}

void print_report_lines(const std::vector<std::string>& lines, std::FILE* stream) {
  for (const std::string& line : lines) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
  }
  // Flushed so that the report has left the stdio buffer before the caller gets its exit code.
  std::fflush(stream);
}

}  // namespace

std::string CheckItem::line() const {
  // The detail can hold exception texts and file paths, so it is escaped to keep control
  // characters out of the report. The name is printed as given.
  return std::string(ok ? "OK " : "FAIL ") + name + ": " + escape_control(detail);
}

bool CheckReport::ok() const {
  // The emptiness test is needed because all_of is true for an empty range, and a report in which
  // nothing ran must not pass.
  return !items.empty() &&
         std::all_of(items.begin(), items.end(), [](const CheckItem& item) { return item.ok; });
}

std::vector<std::string> CheckReport::lines() const {
  std::vector<std::string> out;
  for (const CheckItem& item : items) out.push_back(item.line());
  return out;
}

CheckItem attempt_check(std::string_view name, const std::function<std::string()>& operation) {
  try {
    // A throw from operation() happens before the item exists, so no half-filled success is
    // returned. Only exceptions derived from std::exception become failed items.
    return CheckItem{std::string(name), true, operation()};
  } catch (const std::exception& error) {
    return CheckItem{std::string(name), false, error.what()};
  }
}

const std::vector<std::string_view>& native_component_names() {
  // The order must follow the probe list in check_native_components. The vector lives for the rest
  // of the program, so the returned reference stays valid.
  static const std::vector<std::string_view> names = {
      "ENet",        "byte reader and writer", "packet classes", "ray math", "voxel map",
      "voxel model", "voxel physics",          "navigation map"};
  return names;
}

// An empty string means the file loaded; the model itself is thrown away.
std::string kv6_model_problem(const fs::path& file) {
  try {
    voxel::KV6::load(file);
    return {};
  } catch (const std::exception& error) {
    return error.what();
  }
}

CheckReport run_release_check(const RuntimePaths& paths) {
  CheckReport report;
  report.items.push_back(attempt_check("version", [&paths] { return read_version(paths.root); }));
  ServerConfig config;
  report.items.push_back(attempt_check("config.toml", [&] { return check_config_file(paths, config); }));
  // A failed version item does not stop the run, but without a configuration the remaining checks
  // would judge default settings. The failed item stays in the report and keeps ok() false.
  if (!report.items.back().ok) return report;
  report.items.push_back(attempt_check("maps", [&config] { return check_maps(config); }));
  report.items.push_back(attempt_check("native imports", [] { return check_native_components(); }));
  // Failed components end the run here, so the report then has no Steam, prefab or worker items.
  if (!report.items.back().ok) return report;
  report.items.push_back(attempt_check("Steam discovery", [&config] { return check_steam(config); }));
  report.items.push_back(attempt_check("prefabs", [&config] { return check_prefabs(config); }));
  report.items.push_back(attempt_check("worker spawn", [&config] { return check_worker_spawn(config); }));
  return report;
}

int emit_check_report(const CheckReport& report) {
  // The lines the console held during the check come before its report,
  // which is the command's whole answer and waits for the console as it.
  drain_console_lines(std::numeric_limits<double>::infinity());
  // The whole report goes to one stream: a single failed item sends the OK lines to stderr too.
  print_report_lines(report.lines(), report.ok() ? stdout : stderr);
  return report.exit_code();
}

}  // namespace tf
