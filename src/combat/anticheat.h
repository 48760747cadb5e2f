#pragma once

// The violation sink: every validation point that finds client data failing
// a check reports it here. Reports are counted per player and counter key
// and logged at most once per key and player every ten seconds; data the
// retail client can never produce may also kick. Refusing the action itself
// is always the caller's decision.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

namespace tf {

class Player;
class TumbleforgeServer;

namespace anticheat {

inline constexpr double _LOG_INTERVAL_SECONDS = 10.0;

// One named value of a report, already in its log form.
struct Detail {
  Detail(std::string detail_name, std::string text);
  Detail(std::string detail_name, const char* text);
  Detail(std::string detail_name, long long number);
  Detail(std::string detail_name, int number);
  Detail(std::string detail_name, double number);
  Detail(std::string detail_name, std::array<int, 3> cell);
  std::string name;
  std::string value;
};

// Counts one failed check under `kind` (or `kind` + ":observed" when not
// enforced) and logs it at the bounded rate. A null player counts nothing.
void report(TumbleforgeServer* server, Player* player, std::string_view kind, bool enforced = true,
            std::vector<Detail> details = {});

// Reports "protocol:" + kind; kicks a human with ERROR_KICK_HACKING when
// kick_on_protocol_violation is on. True when the player was kicked.
bool protocol_violation(TumbleforgeServer* server, Player* player, std::string_view kind,
                        std::vector<Detail> details = {});

// Whether the [anticheat] switch of that name is on; false without a server
// or for a name the configuration does not have.
bool enforcing(const TumbleforgeServer* server, std::string_view switch_name);

// The numeric [anticheat] setting of that name, or the caller's default when
// there is no server or no such setting.
double setting(const TumbleforgeServer* server, std::string_view name, double default_value);

tsl::ordered_map<std::string, long long>& counters(Player& player);

}  // namespace anticheat
}  // namespace tf
