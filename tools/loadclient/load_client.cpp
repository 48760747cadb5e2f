#include "loadclient/load_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string_view>
#include <thread>

#include "gamedata/enums.h"
#include "protocol/packet_table.h"
#include "protocol/packets.h"

namespace tf::loadclient {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr double FRAME_SECONDS = 1.0 / 60.0;
// The server's tick rate is measured over stretches of this length.
constexpr double RATE_WINDOW_SECONDS = 2.0;
constexpr double MIN_TICKS_PER_SECOND = 10.0;
constexpr double MAX_TICKS_PER_SECOND = 240.0;
// One frame of slack for the poll that found a frame due a little late.
constexpr std::int32_t MAX_FRAMES_BEHIND = 1;
// Frames the server may hold queued beyond those the round trip and the own
// row spacing (2 ticks) keep unacknowledged; the server's backlog cap is 6.
constexpr std::int32_t QUEUED_FRAMES_ALLOWED = 3;
constexpr std::int32_t OWN_ROW_SPACING_TICKS = 2;
constexpr auto CLOCK_SYNC_INTERVAL = milliseconds(500);
// One full turn of the walking circle.
constexpr double CIRCLE_SECONDS = 6.0;
// A short hop every few seconds, and a sprint stretch in every cycle.
constexpr long long JUMP_EVERY_FRAMES = 240;
constexpr long long JUMP_HOLD_FRAMES = 6;
constexpr long long SPRINT_CYCLE_FRAMES = 480;
constexpr long long SPRINT_FRAMES = 120;
constexpr int WIRE_TEAMS[] = {2, 3};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return duration<double>(to - from).count();
}

using testclient::parse_number;

// A ticket of our own per player, so each connection has its own mask.
std::vector<std::uint8_t> ticket_for(int index) {
  return {0x4C,
          0x4F,
          0x41,
          0x44,
          static_cast<std::uint8_t>(index & 0xFF),
          static_cast<std::uint8_t>((index >> 8) & 0xFF),
          0x5A,
          0xA5};
}

std::string disconnect_name(std::uint32_t reason) {
  if (reason <= 0xFFFF) {
    if (auto name = enum_name(static_cast<DISCONNECT>(reason))) return std::string(*name);
  }
  return "unknown";
}

std::string received_line(const std::map<int, long long>& by_id) {
  std::string out;
  for (const auto& [id, count] : by_id) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}={}", id, protocol::get_packet_name(id), count);
  }
  return out.empty() ? "(none)" : out;
}

}  // namespace

ParsedOptions parse_load_options(const std::vector<std::string>& args) {
  LoadOptions options;
  bool have_port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i + 1 >= args.size()) return {std::nullopt, arg + " needs a value"};
    const std::string& value = args[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      const auto port = parse_number<std::uint16_t>(value);
      if (!port || *port == 0) return {std::nullopt, "bad --port"};
      options.port = *port;
      have_port = true;
    } else if (arg == "--clients") {
      const auto clients = parse_number<int>(value);
      if (!clients || *clients < 1 || *clients > MAX_CLIENTS) {
        return {std::nullopt, fmt::format("--clients must be 1 to {}", MAX_CLIENTS)};
      }
      options.clients = *clients;
    } else if (arg == "--seconds") {
      const auto seconds = parse_number<double>(value);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0 || *seconds > MAX_SECONDS) {
        return {std::nullopt, "bad --seconds"};
      }
      options.seconds = *seconds;
    } else if (arg == "--join-seconds") {
      const auto seconds = parse_number<double>(value);
      if (!seconds || !std::isfinite(*seconds) || *seconds <= 0.0 || *seconds > MAX_SECONDS) {
        return {std::nullopt, "bad --join-seconds"};
      }
      options.join_seconds = *seconds;
    } else if (arg == "--name-prefix") {
      if (value.empty() || value.size() > 12)
        return {std::nullopt, "--name-prefix must be 1 to 12 characters"};
      options.name_prefix = value;
    } else {
      return {std::nullopt, "unknown option " + arg};
    }
  }
  if (!have_port) return {std::nullopt, "--port is required"};
  return {options, {}};
}

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::connecting:
      return "connecting";
    case Stage::loading:
      return "loading";
    case Stage::selecting:
      return "selecting";
    case Stage::joined:
      return "joined";
    case Stage::failed:
      return "failed";
    case Stage::gone:
      return "gone";
  }
  return "?";
}

std::string loopback_source_for(int index, const std::string& server_host) {
  if (!server_host.starts_with("127.") || index < 0) return {};
  return fmt::format("127.0.{}.{}", 1 + index / 254, 1 + index % 254);
}

ScriptedPlayer::ScriptedPlayer(int index, std::string name, TimePoint started, const std::string& source_host)
    : index_(index), started_(started), client_(source_host) {
  report_.name = std::move(name);
}

bool ScriptedPlayer::start(const LoadOptions& options) {
  if (!client_.begin_connect(options.port, testclient::DEFAULT_PROTOCOL_VERSION, options.host)) {
    report_.stage = Stage::failed;
    return false;
  }
  report_.stage = Stage::connecting;
  return true;
}

void ScriptedPlayer::pump() {
  if (report_.stage == Stage::failed || report_.stage == Stage::gone) return;
  client_.run_for(milliseconds(0));
  const TimePoint now = Clock::now();
  if (report_.stage == Stage::connecting && client_.connected()) {
    report_.stage = Stage::loading;
    client_.send_ticket(ticket_for(index_));
    next_clock_sync_ = now;
  }
  for (const testclient::ReceivedPacket& packet : client_.received()) on_packet(packet, now);
  // Everything has been looked at; keeping it would grow without bound.
  client_.clear_received();
  if (client_.disconnected() && report_.stage == Stage::connecting) {
    report_.stage = Stage::failed;
  } else if (client_.disconnected()) {
    report_.stage = Stage::gone;
    report_.disconnect_reason = client_.disconnect_reason().value_or(0);
  }
}

void ScriptedPlayer::on_packet(const testclient::ReceivedPacket& packet, TimePoint now) {
  if (packet.body.empty()) return;
  const int id = packet.id();
  ++report_.received_by_id[id];
  switch (id) {
    case protocol::WorldUpdate::ID: {
      ++report_.world_updates;
      const auto* update = dynamic_cast<const protocol::WorldUpdate*>(packet.decoded.get());
      if (update == nullptr || !report_.player_id || report_.stage != Stage::joined) break;
      for (const protocol::WorldUpdatePlayerRow& row : update->players) {
        if (row.player_id == *report_.player_id) pacer_.observe_applied_label(row.ack_loop);
      }
      break;
    }
    case protocol::InitialInfo::ID: {
      // We keep no map files, so we always ask for the whole world.
      protocol::MapDataValidation validation;
      validation.crc = 0;
      client_.send_packet(validation);
      join_sent_ = false;
      if (report_.stage != Stage::joined) report_.stage = Stage::loading;
      break;
    }
    case protocol::StateData::ID: {
      if (join_sent_) break;
      protocol::NewPlayerConnection join;
      join.team = static_cast<std::uint8_t>(WIRE_TEAMS[index_ % 2]);
      join.class_id = 0;
      join.name = report_.name;
      join.local_language = "en";
      client_.send_packet(join);
      join_sent_ = true;
      report_.stage = Stage::selecting;
      break;
    }
    case protocol::CreatePlayer::ID: {
      const auto* created = dynamic_cast<const protocol::CreatePlayer*>(packet.decoded.get());
      if (created == nullptr || !join_sent_ || report_.stage == Stage::joined) break;
      // Others are announced only once we are in game, so the first
      // character after our request is ours (the name may have been changed).
      report_.player_id = created->player_id;
      if (!created->loadout.empty()) tool_ = created->loadout.front();
      report_.stage = Stage::joined;
      joined_at_ = now;
      pacer_.restart();
      break;
    }
    case protocol::ClockSync::ID: {
      const auto* sync = dynamic_cast<const protocol::ClockSync*>(packet.decoded.get());
      if (sync == nullptr) break;
      ++report_.clock_sync_answers;
      if (report_.stage == Stage::joined) ++report_.clock_sync_answers_in_game;
      const double sent_ms = sync->client_time;
      const double now_ms = seconds_between(started_, now) * 1000.0;
      const double round_trip = std::max(0.0, now_ms - sent_ms);
      report_.last_round_trip_ms = round_trip;
      pacer_.observe_round_trip(round_trip / 1000.0);
      // The answer left the server about half a round trip ago.
      const auto half_trip =
          std::chrono::duration_cast<Clock::duration>(duration<double, std::milli>(round_trip / 2));
      pacer_.observe_server_loop(sync->server_loop_count, now - half_trip);
      break;
    }
    default:
      break;
  }
}

void FramePacer::observe_server_loop(std::int32_t server_loop, TimePoint at) {
  anchor_ = {server_loop, at};
  if (!rate_anchor_) {
    rate_anchor_ = anchor_;
    return;
  }
  const double elapsed = seconds_between(rate_anchor_->second, at);
  if (elapsed < RATE_WINDOW_SECONDS) return;
  const double rate = static_cast<double>(server_loop - rate_anchor_->first) / elapsed;
  // A measurement no server tick rate can give (a lost stretch, a restart) is ignored.
  if (rate >= MIN_TICKS_PER_SECOND && rate <= MAX_TICKS_PER_SECOND) ticks_per_second_ = rate;
  rate_anchor_ = anchor_;
}

std::optional<std::int32_t> FramePacer::estimated_server_loop(TimePoint now) const {
  if (!anchor_) return std::nullopt;
  const double ahead = seconds_between(anchor_->second, now) * ticks_per_second_;
  return anchor_->first + static_cast<std::int32_t>(std::floor(ahead));
}

void FramePacer::observe_applied_label(std::int32_t label) {
  // Rows may arrive out of order; the newest label stepped counts.
  if (!applied_ || label > *applied_) applied_ = label;
}

std::optional<std::int32_t> FramePacer::next_frame(TimePoint now) {
  const std::optional<std::int32_t> server_loop = estimated_server_loop(now);
  if (!server_loop) return std::nullopt;
  if (!started_) {
    started_ = true;
    next_label_ = *server_loop;
    offset_ = 0;
  }
  const std::int32_t behind = *server_loop + offset_ - next_label_;
  if (behind < 0) return std::nullopt;
  if (applied_ && next_label_ - *applied_ > unacknowledged_allowed()) return std::nullopt;
  // Frames this client missed are skipped in time, not in labels.
  if (behind > MAX_FRAMES_BEHIND) offset_ -= behind - MAX_FRAMES_BEHIND;
  return next_label_++;
}

std::int32_t FramePacer::unacknowledged_allowed() const {
  const double round_trip_ticks = std::ceil(round_trip_seconds_ * ticks_per_second_);
  return static_cast<std::int32_t>(std::min(round_trip_ticks, 60.0)) + OWN_ROW_SPACING_TICKS +
         QUEUED_FRAMES_ALLOWED;
}

bool ScriptedPlayer::done(TimePoint now, const LoadOptions& options) const {
  if (report_.stage == Stage::failed || report_.stage == Stage::gone) return true;
  if (joined_at_) return seconds_between(*joined_at_, now) >= options.seconds;
  return seconds_between(started_, now) >= options.join_seconds;
}

void ScriptedPlayer::tick(TimePoint now) {
  if (report_.stage != Stage::loading && report_.stage != Stage::selecting && report_.stage != Stage::joined)
    return;
  if (now >= next_clock_sync_) send_clock_sync(now);
  if (report_.stage != Stage::joined) return;
  if (const std::optional<std::int32_t> label = pacer_.next_frame(now)) send_frame(*label);
}

void ScriptedPlayer::send_clock_sync(TimePoint now) {
  protocol::ClockSync sync;
  sync.client_time = static_cast<std::int32_t>(seconds_between(started_, now) * 1000.0);
  client_.send_packet(sync, false);
  ++report_.clock_syncs_sent;
  next_clock_sync_ = now + CLOCK_SYNC_INTERVAL;
}

void ScriptedPlayer::send_frame(std::int32_t label) {
  // Each player walks its own circle, a little out of phase with the others.
  const long long frame = frame_ + index_ * 37;
  const double yaw = 2.0 * std::numbers::pi * (static_cast<double>(frame) * FRAME_SECONDS / CIRCLE_SECONDS);
  const double pitch = 0.1 * std::sin(static_cast<double>(frame) * FRAME_SECONDS);

  protocol::ClientData data;
  data.loop_count = label;
  data.player_id = report_.player_id.value_or(0);
  data.tool_id = tool_;
  data.o_x = static_cast<float>(std::cos(yaw) * std::cos(pitch));
  data.o_y = static_cast<float>(std::sin(yaw) * std::cos(pitch));
  data.o_z = static_cast<float>(std::sin(pitch));
  data.up = true;
  data.jump = frame % JUMP_EVERY_FRAMES < JUMP_HOLD_FRAMES;
  data.sprint = frame % SPRINT_CYCLE_FRAMES < SPRINT_FRAMES;
  data.can_display_weapon = true;
  client_.send_packet(data, false);
  ++frame_;
  ++report_.frames_sent;
}

void ScriptedPlayer::finish() {
  if (report_.stage == Stage::failed || report_.stage == Stage::gone) return;
  client_.disconnect(0, milliseconds(500));
}

void ScriptedPlayer::begin_finish() {
  if (report_.stage == Stage::failed || report_.stage == Stage::gone) return;
  client_.begin_disconnect(0);
}

namespace {

// Players one thread drives. A single thread falls behind when many players
// take their map streams at once, and a player that stops answering looks to
// the server like a lost client.
constexpr int PLAYERS_PER_THREAD = 8;

bool all_done(const std::vector<std::unique_ptr<ScriptedPlayer>>& players, Clock::time_point now,
              const LoadOptions& options) {
  return std::all_of(players.begin(), players.end(),
                     [&](const auto& player) { return player->done(now, options); });
}

// Drives one group of players until each has played its time from its own
// join (or failed). Players that are done keep playing until the whole group
// is: a player that stopped sending would look to the server like a lost one.
void drive_players(std::vector<std::unique_ptr<ScriptedPlayer>>& players, const LoadOptions& options) {
  // Connections start together and complete in the loop below, so no
  // player waits unserviced while another one connects.
  for (auto& player : players) player->start(options);

  // Each player's pacer decides when its next frame is due.
  while (!all_done(players, Clock::now(), options)) {
    for (auto& player : players) player->pump();
    const auto now = Clock::now();
    for (auto& player : players) player->tick(now);
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (auto& player : players) player->pump();
  for (auto& player : players) player->finish();
}

}  // namespace

std::vector<PlayerReport> run_load(const LoadOptions& options) {
  const auto started = Clock::now();
  const int clients = std::max(0, options.clients);
  const int group_count = (clients + PLAYERS_PER_THREAD - 1) / PLAYERS_PER_THREAD;

  // Player i belongs to group i % group_count, so the groups fill evenly.
  std::vector<std::vector<std::unique_ptr<ScriptedPlayer>>> groups(static_cast<std::size_t>(group_count));
  for (int i = 0; i < clients; ++i) {
    groups[static_cast<std::size_t>(i % group_count)].push_back(
        std::make_unique<ScriptedPlayer>(i, fmt::format("{}{}", options.name_prefix, i), started,
                                         loopback_source_for(i, options.host)));
  }
  {
    std::vector<std::jthread> threads;
    threads.reserve(groups.size());
    for (auto& group : groups) threads.emplace_back([&group, &options] { drive_players(group, options); });
  }

  std::vector<PlayerReport> reports(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    const auto& group = groups[static_cast<std::size_t>(i % group_count)];
    reports[static_cast<std::size_t>(i)] = group[static_cast<std::size_t>(i / group_count)]->report();
  }
  return reports;
}

std::string format_report(const std::vector<PlayerReport>& reports) {
  std::string out;
  std::map<int, long long> total_by_id;
  long long world_updates = 0;
  int joined = 0;
  int disconnected = 0;
  for (const PlayerReport& r : reports) {
    out += fmt::format(
        "client name={} id={} stage={} frames_sent={} world_updates={} clock_sync={}/{} in_game={}", r.name,
        r.player_id ? std::to_string(*r.player_id) : "-", stage_name(r.stage), r.frames_sent, r.world_updates,
        r.clock_sync_answers, r.clock_syncs_sent, r.clock_sync_answers_in_game);
    if (r.last_round_trip_ms) out += fmt::format(" rtt_ms={:.1f}", *r.last_round_trip_ms);
    if (r.disconnect_reason) {
      out += fmt::format(" disconnected={}({})", *r.disconnect_reason, disconnect_name(*r.disconnect_reason));
      ++disconnected;
    } else {
      out += " disconnected=no";
    }
    out += "\n  received " + received_line(r.received_by_id) + "\n";
    for (const auto& [id, count] : r.received_by_id) total_by_id[id] += count;
    world_updates += r.world_updates;
    if (r.player_id) ++joined;
  }
  out += fmt::format("total clients={} joined={} disconnected={} world_updates={}\n", reports.size(), joined,
                     disconnected, world_updates);
  out += "  received " + received_line(total_by_id) + "\n";
  return out;
}

bool load_succeeded(const std::vector<PlayerReport>& reports) {
  return std::all_of(reports.begin(), reports.end(), [](const PlayerReport& r) {
    return r.player_id.has_value() && !r.disconnect_reason.has_value() && r.stage == Stage::joined;
  });
}

}  // namespace tf::loadclient
