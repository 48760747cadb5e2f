/*
 * Turns game events into delayed bot chat lines. on_kill and on_phase choose a kind of line and
 * hand it to say, which applies the speaker's chance and cooldown, fills in a template and appends
 * the result to queue_. The caller then polls due, which releases lines one at a time under the
 * global gap. A bot must be registered before events can make it speak, and one clock has to drive
 * these calls, because their times are compared with one another.
 */
#include "bots/profiles/bot_banter.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <span>

#include "base/client_text.h"

namespace tf::bots {

namespace {

struct BanterTemplates {
  std::string_view kind;
  std::vector<std::string_view> lines;
};

// Holds views of string literals, so they stay valid for the whole run; Voice::last_line relies on
// this when it keeps a view of the chosen template.
const std::vector<BanterTemplates>& banter_templates() {
  static const std::vector<BanterTemplates> table = {
      {"kill",
       {"gotcha", "boom", "got one", "too slow", "sit down", "nice try {victim}", "there we go", "one down",
        "lol", "ez", "saw you coming {victim}"}},
      {"kill_long",
       {"what a shot", "did you see that", "long range special", "{victim} never saw it", "sniped"}},
      {"kill_melee", {"spaded", "get dug", "shovel time", "up close and personal"}},
      {"kill_explosive", {"kaboom", "fire in the hole", "special delivery {victim}", "watch your feet"}},
      {"streak",
       {"on fire", "{count} in a row", "cant stop wont stop", "anyone going to stop me?",
        "{count} streak lets go"}},
      {"revenge",
       {"payback {victim}", "got you back {victim}", "we're even {victim}", "remember me {victim}?"}},
      {"death",
       {"ouch", "nice shot", "ok that was clean", "how", "wow", "ns {killer}", "lag", "i blinked",
        "where was he", "aaand dead", "oof"}},
      {"death_repeat",
       {"{killer} again?!", "ok {killer} i see you", "{killer} chill", "im coming for you {killer}"}},
      {"death_explosive", {"who threw that", "didnt even hear it", "nice nade {killer}"}},
      {"suicide", {"oops", "that was on purpose", "dont look at me", "gravity wins again"}},
      {"start", {"glhf", "gl all", "lets go", "hf", "good luck have fun"}},
      {"end", {"gg", "gg wp", "ggs", "good game all", "close one"}},
  };
  return table;
}

const std::vector<std::string_view>* banter_lines(std::string_view kind) {
  for (const BanterTemplates& t : banter_templates())
    if (t.kind == kind) return &t.lines;
  return nullptr;
}

// The search resumes after the inserted value, so a value that contains the field itself cannot
// make the loop run forever.
void banter_replace(std::string& text, std::string_view field, std::string_view value) {
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size()))
    text.replace(at, field.size(), value);
}

}  // namespace

double banter_chance_for(std::string_view name) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
  // The low 16 bits give a roll in 0..1. Rolls below 0.35 mean silence, and the rest are stretched
  // over 0.1..0.4: a roll of 0.675 gives 0.1 + 0.3 * 0.325 / 0.65 = 0.25.
  const double roll = static_cast<double>(crc & 0xFFFFU) / 65535.0;
  if (roll < 0.35) return 0.0;
  return 0.1 + 0.3 * (roll - 0.35) / 0.65;
}

BotBanter::BotBanter(std::int64_t seed) : rng_(bot_seed(seed) ^ 24301U) {}

// The pointer is into voices_, so it holds only until a voice is added or erased; say does
// neither, which lets on_kill keep using it.
BotBanter::Voice* BotBanter::voice(std::int64_t player_id) {
  const auto it =
      std::find_if(voices_.begin(), voices_.end(), [&](const Voice& v) { return v.player_id == player_id; });
  return it == voices_.end() ? nullptr : &*it;
}

std::optional<double> BotBanter::chance_of(std::int64_t player_id) const {
  for (const Voice& v : voices_)
    if (v.player_id == player_id) return v.chance;
  return std::nullopt;
}

void BotBanter::register_bot(std::int64_t player_id, std::string_view name) {
  Voice fresh;
  fresh.player_id = player_id;
  fresh.chance = banter_chance_for(name);
  if (Voice* existing = voice(player_id))
    *existing = fresh;
  else
    voices_.push_back(fresh);
}

void BotBanter::forget(std::int64_t player_id) {
  std::erase_if(voices_, [&](const Voice& v) { return v.player_id == player_id; });
  std::erase_if(queue_, [&](const Queued& q) { return q.player_id == player_id; });
}

void BotBanter::reset() {
  queue_.clear();
  for (Voice& v : voices_) {
    v.nemesis = -1;
    v.nemesis_count = 0;
  }
}

void BotBanter::say(double now, std::int64_t player_id, std::string_view kind, const Names& names,
                    double boost, bool alive) {
  Voice* speaker = voice(player_id);
  if (speaker == nullptr || speaker->chance <= 0.0 || now < speaker->next_at ||
      queue_.size() >= BANTER_MAX_QUEUE)
    return;
  const std::vector<std::string_view>* lines = banter_lines(kind);
  if (lines == nullptr) return;
  // A boosted chance above 1 always passes: 0.4 * 3.0 = 1.2, while 0.1 * 3.0 leaves 30 %.
  if (rng_.random() > speaker->chance * boost) return;
  std::vector<std::string_view> fresh;
  for (std::string_view line : *lines)
    if (line != speaker->last_line) fresh.push_back(line);
  if (fresh.empty()) fresh = *lines;
  const std::string_view chosen = rng_.pick(fresh);
  std::string text(chosen);
  banter_replace(text, "{victim}", names.victim);
  banter_replace(text, "{killer}", names.killer);
  banter_replace(text, "{count}", std::to_string(names.count));
  text = std::string(cut_code_points(text, BANTER_MAX_TEXT));
  speaker->last_line = chosen;
  speaker->next_at = now + rng_.uniform(25.0, 55.0);
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). Six characters give a delay
  // of 1.2 + 0.66 = 1.86 s plus up to 1.5 s.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; });
  const double typing = 1.2 + 0.11 * static_cast<double>(characters) + rng_.uniform(0.0, 1.5);
  queue_.push_back({now + typing, player_id, std::move(text), alive});
}

void BotBanter::on_kill(double now, const BanterKill& kill) {
  if (kill.killer_id == kill.victim_id) {
    say(now, kill.victim_id, "suicide", {kill.victim_name, kill.killer_name, kill.streak}, 1.5, false);
    return;
  }
  if (Voice* killer = voice(kill.killer_id)) {
    const bool revenge = killer->nemesis == kill.victim_id;
    if (revenge) {
      killer->nemesis = -1;
      killer->nemesis_count = 0;
    }
    // The first match wins: revenge, then streaks of 3, 5, 7 and so on, then the weapon and
    // distance kinds. A melee kill at streak 4 is therefore kill_melee, at streak 5 streak.
    std::string_view kind = "kill";
    if (revenge)
      kind = "revenge";
    else if (kill.streak >= 3 && kill.streak % 2 == 1)
      kind = "streak";
    else if (kill.melee)
      kind = "kill_melee";
    else if (kill.explosive)
      kind = "kill_explosive";
    else if (kill.distance >= 70.0)
      kind = "kill_long";
    const double boost = kind == "streak" || kind == "revenge" || kind == "kill_long" ? 2.0 : 1.0;
    say(now, kill.killer_id, kind, {kill.victim_name, kill.killer_name, kill.streak}, boost, true);
  }
  if (Voice* victim = voice(kill.victim_id)) {
    // The count is kept even when the bot stays silent. Killer A twice in a row gives 1, then 2
    // and death_repeat; a death to B in between starts again at 1.
    if (victim->nemesis == kill.killer_id) {
      ++victim->nemesis_count;
    } else {
      victim->nemesis = kill.killer_id;
      victim->nemesis_count = 1;
    }
    const std::string_view kind =
        victim->nemesis_count >= 2 ? "death_repeat" : (kill.explosive ? "death_explosive" : "death");
    say(now, kill.victim_id, kind, {kill.victim_name, kill.killer_name, kill.streak},
        kind == "death_repeat" ? 2.0 : 1.2, false);
  }
}

void BotBanter::on_phase(double now, std::string_view kind) {
  std::vector<std::int64_t> speakers;
  for (const Voice& v : voices_)
    if (v.chance > 0.0) speakers.push_back(v.player_id);
  rng_.shuffle(speakers);
  if (speakers.size() > 2) speakers.resize(2);
  for (std::int64_t id : speakers) say(now, id, kind, {}, 3.0, true);
}

std::optional<BanterLine> BotBanter::due(double now, const std::set<std::int64_t>& busy) {
  // Runs before the gap test, so lines held back by the gap still expire: one due at 10 is gone
  // once now passes 17.
  std::erase_if(queue_, [&](const Queued& q) { return q.due_at < now - BANTER_STALE_AFTER; });
  if (now < release_at_) return std::nullopt;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // queue_ is in queueing order, not due order, so a line that must wait is skipped rather than
    // ending the search.
    if (it->due_at > now || (it->while_alive && busy.contains(it->player_id))) continue;
    BanterLine line{it->player_id, std::move(it->text)};
    queue_.erase(it);
    release_at_ = now + BANTER_GLOBAL_GAP;
    return line;
  }
  return std::nullopt;
}

}  // namespace tf::bots
