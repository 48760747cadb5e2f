/*
 * Builds bot profiles: a difficulty band, traits drawn from it and from fixed ranges, and a name.
 * Two streams are kept apart: traits_ feeds the traits and legacy_draw, while names_ feeds the
 * names shown. create runs each profile through legacy_draw and call_sign, which record what they
 * hand out in legacy_names_, used_names_ and legacy_of_. Until release_name undoes these records,
 * the name stays taken. The order of draws in create is part of the result for a seed.
 */
#include "bots/profiles/profile_factory.h"

#include <algorithm>
#include <cstdio>

#include "gamedata/weapons.h"

namespace tf::bots {

namespace {

constexpr int PROFILE_NAME_TRIES = 512;
constexpr std::size_t PROFILE_NAME_FIELD = 15;  // the client's name field, in bytes
constexpr std::size_t PROFILE_MIN_NAME = 3;

// The count in the type must match the list: a larger one would leave empty views at the end that
// a pick could return. Entries have to be ASCII, as call_sign discards other names, and changing
// the length alters the names a seed yields.
constexpr std::array<std::string_view, 137> PROFILE_HANDLES = {
    "Pancake",    "Noodles",     "Biscuit",     "Pickles",     "Waffles",    "Nugget",      "Muffin",
    "Taco",       "Pretzel",     "Meatball",    "Dumpling",    "Toast",      "Crumbs",      "Beans",
    "Tater",      "Sprout",      "Pudding",     "Churro",      "Gumbo",      "Nacho",       "Cheddar",
    "Bagel",      "Kiwi",        "Mango",       "Moose",       "Goose",      "Hamster",     "Walrus",
    "Possum",     "Gecko",       "Ferret",      "Llama",       "Panda",      "Koala",       "Beaver",
    "Badger",     "Otter",       "Raccoon",     "Pigeon",      "Lobster",    "Narwhal",     "Capybara",
    "Frosty",     "Sparky",      "Rusty",       "Dusty",       "Smokey",     "Ziggy",       "Buster",
    "Scooter",    "Rocco",       "Boomer",      "Tank",        "Diesel",     "Chunk",       "Skipper",
    "Bubbles",    "Wobble",      "Doodle",      "Zippy",       "Gizmo",      "Widget",      "Sprocket",
    "Pixel",      "Glitch",      "Lagger",      "Ping",        "Noob",       "Newbie",      "Rookie",
    "Camper",     "Spawny",      "SpadeLord",   "BlockHead",   "DirtDigger", "MoleMan",     "Trencher",
    "Sandbag",    "Bunker",      "Voxelman",    "Cubey",       "Blocky",     "Bricky",      "Shovel",
    "Pickaxe",    "Digger",      "Tunneler",    "Sapper",      "Grenadier",  "BlockBandit", "DirtNap",
    "MudMonkey",  "SodBuster",   "Gravel",      "Scaffold",    "Pillbox",    "Foxhole",     "Dugout",
    "Rampart",    "Parapet",     "Intel",       "FlagRunner",  "Tentmaker",  "Jetboy",      "RocketMan",
    "Sniperwolf", "Headhunter",  "Spadewalker", "Cratebox",    "Minesweep",  "JustVibing",  "SadPotato",
    "AngryToast", "LazyLlama",   "SleepyBear",  "HungryHippo", "CoffeeCup",  "TeaTime",     "Chonk",
    "Snacks",     "SnackAttack", "BigSnacc",    "Yeet",        "Oof",        "Bonk",        "Bruh",
    "Kaboom",     "Splat",       "Thunk",       "Kerplunk",    "Boop",       "Grumpy",      "Wiggles",
    "Tofu",       "Pesto",       "Mochi",       "Ramen"};
constexpr std::array<std::string_view, 10> PROFILE_TITLES = {"Sgt",     "Cpl",   "Pvt", "Doc", "Mr",
                                                             "Captain", "Major", "Lil", "Big", "The"};
constexpr std::array<std::string_view, 28> PROFILE_ADJECTIVES = {
    "Sneaky", "Lucky", "Rusty", "Dusty", "Crispy", "Salty", "Spicy",  "Soggy", "Grumpy", "Sleepy",
    "Fuzzy",  "Tiny",  "Mega",  "Turbo", "Silent", "Brave", "Clumsy", "Wild",  "Swift",  "Frosty",
    "Cosmic", "Rogue", "Shady", "Chill", "Toxic",  "Lazy",  "Mighty", "Wobbly"};
constexpr std::array<std::string_view, 28> PROFILE_NOUNS = {
    "Mole",  "Badger", "Fox",    "Hawk",   "Otter",  "Raven",  "Wolf",   "Yak",    "Potato", "Toaster",
    "Brick", "Shovel", "Cactus", "Pickle", "Goblin", "Turtle", "Ninja",  "Pirate", "Viking", "Wizard",
    "Gnome", "Duck",   "Sniper", "Digger", "Camper", "Rocket", "Bandit", "Noodle"};
constexpr std::array<std::string_view, 25> PROFILE_NUMBER_SUFFIXES = {
    "7",  "9",  "11", "12", "13", "21", "23", "33", "42", "77", "88", "99", "123",
    "01", "02", "04", "07", "94", "97", "98", "2k", "_",  "_x", "YT", "HD"};
// This table and the two below serve only legacy_draw. Editing them can change which picks repeat,
// and so how many draws traits_ spends before the later traits.
constexpr std::array<std::string_view, 21> PROFILE_LEGACY_CALL_SIGNS = {
    "Atlas", "Bishop", "Bolt",  "Comet", "Echo",   "Flint", "Ghost", "Harbor", "Ibis", "Juno",  "Kestrel",
    "Mako",  "Nova",   "Orbit", "Pixel", "Quartz", "Rook",  "Sable", "Tango",  "Vex",  "Warden"};
constexpr std::array<std::string_view, 11> PROFILE_LEGACY_ADJECTIVES = {
    "Blue", "Brisk", "Calm", "Copper", "Dusty", "Lucky", "Quiet", "Red", "Silver", "Swift", "Wild"};
constexpr std::array<std::string_view, 9> PROFILE_LEGACY_NOUNS = {"Badger", "Crow",  "Fox",  "Hawk", "Mole",
                                                                  "Otter",  "Raven", "Wolf", "Yak"};

std::string profile_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// The cast matters because char may be signed, which would make bytes from 0x80 up negative and
// let them pass the test.
bool profile_all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <std::size_t N>
std::string_view profile_pick(BotRandom& stream, const std::array<std::string_view, N>& table) {
  return stream.pick(std::span<const std::string_view>(table));
}

double profile_in(BotRandom& stream, const std::pair<double, double>& range) {
  return stream.uniform(range.first, range.second);
}

}  // namespace

// create picks by index when the difficulty is unknown, so the order casual, normal, hard has to
// stay. Names are lower case because difficulty_band folds only its argument.
const std::array<DifficultyBand, 3> DIFFICULTY_BANDS = {{
    {"casual", {0.2, 0.45}, {0.38, 0.65}, {0.18, 0.32}, {2.0, 3.2}, {7.0, 11.0}, {0.2, 0.28}},
    {"normal", {0.45, 0.72}, {0.22, 0.45}, {0.09, 0.2}, {3.0, 4.8}, {10.0, 17.0}, {0.055, 0.105}},
    {"hard", {0.7, 0.9}, {0.18, 0.3}, {0.05, 0.13}, {4.0, 5.8}, {14.0, 22.0}, {0.022, 0.055}},
}};

const DifficultyBand* difficulty_band(std::string_view name) {
  const std::string folded = profile_lower(name);
  for (const DifficultyBand& band : DIFFICULTY_BANDS)
    if (band.name == folded) return &band;
  return nullptr;
}

// Both seeds come from one number, yet the streams differ: seed 0 gives 0 for traits_ and
// 1851878757 for names_. The lower clamp equals PROFILE_MIN_NAME, so the length limits in
// call_sign cannot exclude each other; 40 becomes 15 and 1 becomes 3.
ProfileFactory::ProfileFactory(std::int64_t seed, int max_name_length)
    : traits_(bot_seed(seed)),
      names_(bot_seed(seed) * 7919U + 1851878757U),
      max_name_length_(std::clamp(max_name_length, 3, 15)) {}

// Draws a name that create does not show, in one of four equally likely forms. Each retry spends
// more of traits_, so the names already in legacy_names_ affect the traits drawn afterwards. After
// 512 failures the result is empty.
std::string ProfileFactory::legacy_draw() {
  for (int attempt = 0; attempt < PROFILE_NAME_TRIES; ++attempt) {
    std::string name;
    switch (traits_.randint(0, 3)) {
      case 0:
        name = profile_pick(traits_, PROFILE_LEGACY_CALL_SIGNS);
        break;
      case 1:
        name = std::string(profile_pick(traits_, PROFILE_LEGACY_CALL_SIGNS)) +
               std::to_string(traits_.randint(10, 99));
        break;
      case 2:
        name = profile_pick(traits_, PROFILE_LEGACY_ADJECTIVES);
        name += profile_pick(traits_, PROFILE_LEGACY_NOUNS);
        break;
      default:
        name =
            std::string(profile_pick(traits_, PROFILE_LEGACY_NOUNS)) + std::to_string(traits_.randint(2, 89));
        break;
    }
    name.resize(std::min(name.size(), PROFILE_NAME_FIELD));
    if (name.size() >= PROFILE_MIN_NAME && !legacy_names_.contains(name)) {
      legacy_names_.insert(name);
      return name;
    }
  }
  return {};
}

std::string ProfileFactory::styled_name() {
  // One roll picks the style by cumulative limits: 30 % a handle, 20 % with a suffix, 18 %
  // adjective and noun, 10 % a title, 10 % lower case with an underscore, 7 % lower case with a
  // number, 5 % an x frame. A roll of 0.7 lands between 0.68 and 0.78 and gets a title.
  const double r = names_.random();
  std::string name;
  if (r < 0.3) {
    name = profile_pick(names_, PROFILE_HANDLES);
  } else if (r < 0.5) {
    name = profile_pick(names_, PROFILE_HANDLES);
    name += profile_pick(names_, PROFILE_NUMBER_SUFFIXES);
  } else if (r < 0.68) {
    name = profile_pick(names_, PROFILE_ADJECTIVES);
    name += profile_pick(names_, PROFILE_NOUNS);
  } else if (r < 0.78) {
    name = profile_pick(names_, PROFILE_TITLES);
    name += profile_pick(names_, PROFILE_HANDLES);
  } else if (r < 0.88) {
    name = std::string(profile_pick(names_, PROFILE_ADJECTIVES)) + "_";
    name += profile_pick(names_, PROFILE_NOUNS);
    name = profile_lower(name);
  } else if (r < 0.95) {
    name = profile_lower(profile_pick(names_, PROFILE_HANDLES)) + std::to_string(names_.randint(1, 99));
  } else {
    const std::string noun(profile_pick(names_, PROFILE_NOUNS));
    name = names_.random() < 0.6 ? "xX" + noun + "Xx" : "x" + noun + "x";
  }
  // Captain plus BlockBandit makes 18 bytes, over the limit of 15. A bare handle fits, the longest
  // having 11.
  if (name.size() > PROFILE_NAME_FIELD) name = profile_pick(names_, PROFILE_HANDLES);
  return name;
}

std::string ProfileFactory::call_sign(const std::string& legacy_pick) {
  for (int attempt = 0; attempt < PROFILE_NAME_TRIES; ++attempt) {
    std::string name = styled_name();
    if (name.size() > static_cast<std::size_t>(max_name_length_)) continue;
    if (name.size() < PROFILE_MIN_NAME || !profile_all_ascii(name)) continue;
    std::string folded = profile_lower(name);
    if (used_names_.contains(folded)) continue;
    used_names_.insert(folded);
    // folded is moved from here, so it must already be in used_names_. Keeping the legacy name
    // lets release_name free both together.
    legacy_of_[std::move(folded)] = legacy_pick;
    return name;
  }
  // Reached after 512 rejected names. With 12 names in use this gives Bot0012, then cut to the
  // length limit; 32 bytes hold the prefix and the longest 64-bit count.
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "Bot%04zu", used_names_.size());
  std::string name(fallback);
  name.resize(std::min(name.size(), static_cast<std::size_t>(max_name_length_)));
  used_names_.insert(profile_lower(name));
  return name;
}

BotProfile ProfileFactory::create(std::string_view difficulty) {
  const DifficultyBand* band = difficulty_band(difficulty);
  if (band == nullptr) {
    // An unknown difficulty gives casual 20 %, normal 60 % and hard 20 %. The roll costs one extra
    // draw, so the traits differ from those of a named difficulty under the same seed.
    const double roll = traits_.random();
    band = &DIFFICULTY_BANDS[roll < 0.2 ? 0 : (roll < 0.8 ? 1 : 2)];
  }
  BotProfile profile;
  profile.difficulty = std::string(band->name);
  profile.skill = profile_in(traits_, band->skill);
  // legacy_draw has to stay here although its result is not the shown name: it advances traits_,
  // and dropping it would shift the traits below.
  profile.name = call_sign(legacy_draw());
  profile.aggression = traits_.uniform(0.25, 0.9);
  profile.caution = traits_.uniform(0.2, 0.9);
  profile.teamwork = traits_.uniform(0.3, 0.95);
  profile.creativity = traits_.uniform(0.15, 0.85);
  profile.reaction_time = profile_in(traits_, band->reaction_time);
  profile.tracking_delay = profile_in(traits_, band->tracking_delay);
  profile.turn_speed = profile_in(traits_, band->turn_speed);
  profile.turn_acceleration = profile_in(traits_, band->turn_acceleration);
  profile.recoil_control = recoil_control_for(profile.skill);
  profile.burst_discipline = traits_.uniform(0.35, 0.9);
  profile.preferred_range = traits_.uniform(14.0, 36.0);
  profile.aim_noise = profile_in(traits_, band->aim_noise);
  profile.class_preferences = traits_.sample(game_constants().DEFAULT_TEAM_CLASSES, 2);
  return profile;
}

void ProfileFactory::release_name(std::string_view name) {
  const std::string folded = profile_lower(name);
  used_names_.erase(folded);
  const auto legacy = legacy_of_.find(folded);
  if (legacy == legacy_of_.end()) return;
  // Reads the legacy name through the iterator, so it must come before the entry itself is erased.
  legacy_names_.erase(legacy->second);
  legacy_of_.erase(legacy);
}

}  // namespace tf::bots
