#pragma once

// Account cosmetics: the items each account player equipped on the
// community's account service, fetched from the master and sent to capable
// clients as one envelope per player in game packet 240. Only clients whose
// identity announced COSMETICS_CAPABILITY ever receive one; the envelope
// carries slot names and item ids only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>


namespace tf {

class Connection;
class RenewalMasterService;

inline constexpr int COSMETICS_PACKET_ID = 240;
inline constexpr std::string_view COSMETICS_MAGIC = "\xF0TFC1";
inline constexpr std::size_t COSMETICS_MAX_PACKET_BYTES = 8192;
inline constexpr std::size_t COSMETICS_MAX_ITEMS = 64;
inline constexpr std::size_t COSMETICS_FETCH_BATCH = 32;
inline constexpr std::size_t COSMETICS_RESPONSE_LIMIT = 262144;
inline constexpr double COSMETICS_REFRESH_SECONDS = 5.0;
inline constexpr std::string_view COSMETICS_USER_AGENT = "Tumbleforge/1.0";

// A connection whose player carries the cosmetics capability.
bool cosmetics_capable(const Connection& connection);

// The envelope of one player: the magic bytes, then {"items":{...},"player_id":N}.
// Throws std::invalid_argument "Invalid cosmetic player ID" for anything but
// an integer 0..255, and "Cosmetic appearance exceeds transport limit".
std::vector<std::uint8_t> appearance_packet(const nlohmann::json& player_id, const nlohmann::json& items);

// The equipped items of the account ids, GET in batches of 32 (worker
// threads only). Throws std::runtime_error for a transport failure or an
// HTTP error status, std::invalid_argument for a reply it does not take.
std::map<std::string, nlohmann::json> fetch_equipped_cosmetics(const std::string& base_url,
                                                               const std::vector<std::string>& ids,
                                                               const std::atomic<bool>* abort = nullptr);

class CosmeticReplication {
 public:
  explicit CosmeticReplication(RenewalMasterService& bridge) : bridge_(bridge) {}

  void start(double now);
  void close();
  bool running() const { return running_; }
  // Gameplay thread, every tick: one refresh every 5 s while running.
  void poll(double now);
  // Sends every capable client what changed.
  void publish();

  const std::map<std::string, nlohmann::json>& cached() const { return cached_; }

 private:
  void _refresh();

  RenewalMasterService& bridge_;
  bool running_ = false;
  bool fetching_ = false;
  double next_refresh_ = 0.0;
  std::map<std::string, nlohmann::json> cached_;
  // Recipient (connection id, generation) -> player id -> envelope last sent.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::map<int, std::vector<std::uint8_t>>> sent_;
};

}  // namespace tf
