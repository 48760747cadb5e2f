#pragma once

// Opt-in physics parity telemetry. A developer's instrumented client sends
// JSON datagrams to a loopback UDP port; the server answers with its own
// snapshot of the player and a diff, lets the client tune the mover's
// process-wide movement overrides, and records every exchange in
// newline-delimited JSON capture files. The receive thread only decodes
// datagrams; the gameplay thread handles them (poll) and answers. One writer
// thread owns every capture file; queuing to it never waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

struct sockaddr_in;

namespace tf {

class TumbleforgeServer;
class Player;

inline constexpr int PARITY_SCHEMA_VERSION = 1;
inline constexpr const char* PARITY_DEFAULT_LOG_DIR = "logs";
inline constexpr int PARITY_MAX_DATAGRAM_SIZE = 65535;

// An IPv4 UDP peer, host byte order.
struct ParityAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
};

struct DebugParitySession {
  int player_id = 0;
  std::string player_name;
  std::string session_id;
  bool enabled = false;
  long long last_sample_id = 0;
  std::filesystem::path capture_path;
  std::optional<ParityAddress> client_addr;
  double next_sample_at = 0.0;
};

// The capture line form: sorted members, ", " and ": " separators, ASCII only.
std::string parity_capture_line(const nlohmann::json& value);

class DebugParityManager {
 public:
  explicit DebugParityManager(TumbleforgeServer& server,
                              std::filesystem::path log_dir = PARITY_DEFAULT_LOG_DIR);
  ~DebugParityManager();
  DebugParityManager(const DebugParityManager&) = delete;
  DebugParityManager& operator=(const DebugParityManager&) = delete;

  void on_player_join(Player& player);
  // Gameplay thread, every tick: handles the datagrams the receive thread decoded.
  void poll();
  void handle_transport_message(const nlohmann::json& message, std::optional<ParityAddress> addr);
  void write_selfrow_sample(Player& player, long long stamp);
  void write_input_sample(Player& player, std::optional<long long> loop,
                          const std::optional<std::vector<bool>>& applied_flags, bool starved, bool synthesized);
  void close();

  bool transport_open() const { return socket_ >= 0; }
  int bound_port() const { return bound_port_; }
  bool writer_running() const { return writer_.joinable(); }
  const std::filesystem::path& log_dir() const { return log_dir_; }
  std::size_t queue_capacity() const { return queue_capacity_; }
  std::size_t queued_items() const;
  // Datagrams the receive thread decoded that poll() has not handled yet.
  std::size_t received_messages() const;

  // Test hook: a held writer takes nothing from the queue.
  void hold_writer(bool held);
  // Test hook: the writer runs `stall` before each write, as a device that
  // stops answering holds it in the write; an empty one ends the stall.
  void stall_writes(std::function<void()> stall);

  std::map<int, DebugParitySession> sessions;
  std::map<std::string, double> override_state;
  // Items refused by the full capture queue (or queued after close).
  std::atomic<long long> dropped_records{0};
  std::atomic<long long> rate_limited_samples{0};
  // Records and summaries the writer could not write.
  long long writer_errors() const;
  // Datagrams refused by the full queue between the receive thread and poll().
  std::atomic<long long> dropped_messages{0};

 private:
  struct CaptureItem {
    enum class Kind { record, summary, stop } kind = Kind::record;
    std::filesystem::path path;
    std::string session_id;
    nlohmann::json record;
    std::string text;
  };
  struct InboundMessage {
    nlohmann::json message;
    ParityAddress addr;
  };

  bool parity_on() const;
  bool selfrow_on() const;
  double wall_stamp() const;
  void start_writer();
  void start_transport();
  // Stops both threads; with `handle_waiting` the messages already received
  // are handled first, else they are dropped and counted.
  void shut_down(bool handle_waiting);
  void receive_loop();
  // Queues one received datagram for poll(), counting it when the queue is full.
  void take_datagram(const std::vector<char>& buffer, std::size_t size, const sockaddr_in& from);
  void drain_socket();
  // Handles at most `limit` received messages, oldest first.
  void handle_received(std::size_t limit);
  bool enqueue(CaptureItem item);
  // The first drop of each kind is logged; every one is counted.
  void note_dropped_record();
  void note_dropped_message();
  void refresh_overrides_after_reset();
  void read_overrides();

  Player* player_from_message(const nlohmann::json& message) const;
  std::optional<std::string> requested_session_id(const nlohmann::json& message) const;
  std::string random_session_id() const;
  DebugParitySession& ensure_session(Player& player, const std::optional<std::string>& requested,
                                     std::optional<ParityAddress> addr);
  nlohmann::json hello_payload(const std::string& session_id, bool enabled, const char* reason) const;
  nlohmann::json override_state_payload(const DebugParitySession& session, const char* reason) const;
  void send_reply(const nlohmann::json& reply, std::optional<ParityAddress> addr) const;
  void write_record(const DebugParitySession& session, const std::string& kind, nlohmann::json record);
  void write_latest_summary(const DebugParitySession& session, const std::string& kind,
                            const nlohmann::json& record);
  void handle_sample(Player& player, const nlohmann::json& message, std::optional<ParityAddress> addr);
  void handle_override(Player& player, const nlohmann::json& message, std::optional<ParityAddress> addr,
                       const std::string& type);

  TumbleforgeServer& server_;
  std::filesystem::path log_dir_;
  std::string host_;
  int port_ = 0;
  int bound_port_ = 0;
  double sample_hz_ = 10.0;
  double flush_interval_ = 1.0;
  int flush_batch_ = 128;
  std::size_t queue_capacity_ = 256;
  std::map<int, double> next_selfrow_at_;
  std::optional<double> last_summary_at_;

  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::thread receiver_;
  mutable std::mutex inbound_mutex_;
  std::deque<InboundMessage> inbound_;

  // The writer's thread holds it too: at the stop it may outlive the manager.
  struct CaptureWriter;
  std::shared_ptr<CaptureWriter> capture_;
  std::thread writer_;
  std::atomic<bool> dropped_record_logged_{false};
  std::atomic<bool> dropped_message_logged_{false};
};

}  // namespace tf
