#pragma once

// The durable spool of round-result events between their capture and the
// community master's acceptance: an SQLite database whose rows are
// partitioned by server id, so the instances of a fleet can share one file,
// and optionally a mirror folder with one JSON file per waiting event.
// Every method blocks: only service worker threads call them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tf {

class ResultOutboxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int OUTBOX_MAX_EVENTS = 4096;                // rows one server id may hold
inline constexpr std::size_t OUTBOX_MAX_EVENT_BYTES = 262144;  // longest encoded payload
inline constexpr int OUTBOX_PENDING_LIMIT = 64;

// One waiting event: its id and the exact text it was stored with.
struct OutboxEvent {
  std::string event_id;
  std::string payload;
  nlohmann::ordered_json decoded() const { return nlohmann::ordered_json::parse(payload); }
};

class ResultOutbox {
 public:
  // Touches no file.
  ResultOutbox(std::filesystem::path path, std::optional<std::filesystem::path> mirror_directory);

  const std::filesystem::path& path() const { return path_; }
  const std::optional<std::filesystem::path>& mirror_directory() const { return mirror_; }

  // Stores a batch, all or nothing; an identical event already stored is
  // skipped. With a mirror folder, every event of the batch is mirrored
  // after the commit. Throws ResultOutboxError.
  void put_many(const std::vector<nlohmann::ordered_json>& events);
  // Up to `limit` waiting events of the server id, oldest first.
  std::vector<OutboxEvent> pending(const std::string& server_id, int limit = OUTBOX_PENDING_LIMIT);
  // Forgets one event (and its mirror file); an unknown id does nothing.
  void acknowledge(const std::string& event_id);
  // Moves an event the master refused for good to the table of refused
  // events, where it is kept and never sent again.
  void set_aside(const std::string& event_id, int status);
  // The ids of the events set aside, oldest first.
  std::vector<std::string> refused(const std::string& server_id);

 private:
  void _mirror(const std::string& event_id, const std::string& payload) const;

  std::filesystem::path path_;
  std::optional<std::filesystem::path> mirror_;
};

// The payload encoding: compact JSON, members in the event's order, every
// character outside ASCII escaped.
std::string outbox_payload_text(const nlohmann::ordered_json& event);

}  // namespace tf
