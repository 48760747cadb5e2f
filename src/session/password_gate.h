#pragma once

// The join password gate. On a private server a client must answer the
// PasswordNeeded challenge after its session ticket and before it is sent
// anything of the game. Answers are limited per connection, answers too
// close together count as wrong, a client that runs out of tries is kicked
// and its machine locked out for a while, and silence until the time-out
// disconnects it. Without a configured password the gate is open.
//
// Neither the password nor any answer is ever logged, shown or kept beyond
// the comparison.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tf {

struct ServerConfig;

inline constexpr std::size_t MAX_PASSWORD_BYTES = 64;
inline constexpr double MIN_ATTEMPT_INTERVAL = 0.5;
inline constexpr std::size_t MAX_TRACKED_ADDRESSES = 4096;
// Lockouts forgotten at once when the table is full: those that end soonest.
inline constexpr std::size_t LOCKOUT_EVICTION_BATCH = 1024;

inline constexpr std::uint8_t PASSWORD_PACKET_ID = 111;
inline constexpr std::uint8_t PASSWORD_NEEDED_PACKET_ID = 112;
inline constexpr std::uint8_t PASSWORD_PROVIDED_PACKET_ID = 113;

enum class PasswordOutcome { accepted, retry, refused };

// "accepted", "retry" or "refused".
std::string_view password_outcome_name(PasswordOutcome outcome);

// One per server: the secret, the limits and the lockout table.
class JoinPasswordGate {
 public:
  explicit JoinPasswordGate(const ServerConfig& config);
  JoinPasswordGate(const JoinPasswordGate&) = delete;
  JoinPasswordGate& operator=(const JoinPasswordGate&) = delete;
  ~JoinPasswordGate();

  const ServerConfig* config;
  bool enabled;
  int max_attempts;
  double timeout;  // seconds
  double lockout;  // seconds

  // Constant-time check of one answer; a missing answer counts as "".
  bool matches(std::optional<std::string_view> candidate) const;

  // A lockout whose end has passed is removed on the way.
  bool locked_out(const std::string& address, double now);
  // Does nothing with a lockout of 0.
  void lock(const std::string& address, double now);
  std::size_t tracked_addresses() const { return _locked_until.size(); }

 private:
  std::string secret;
  std::map<std::string, double> _locked_until;  // machine -> monotonic end of its lockout
};

// The server's gate, built when missing or when it belongs to another
// configuration object.
JoinPasswordGate& gate_for(std::unique_ptr<JoinPasswordGate>& slot, const ServerConfig& config);

// The challenge record of one connection; it outlives scene reloads.
struct JoinPasswordSession {
  bool cleared = false;
  std::optional<double> asked_at;  // monotonic
  int attempts = 0;
  std::optional<double> last_attempt_at;

  bool pending() const { return asked_at.has_value() && !cleared; }
  // Judges one answer; an answer within MIN_ATTEMPT_INTERVAL of the previous
  // one counts as wrong even when it is right.
  PasswordOutcome answer(const JoinPasswordGate& gate, std::optional<std::string_view> candidate, double now);
};

// What the challenge needs of its connection.
class PasswordChallengeLink {
 public:
  virtual ~PasswordChallengeLink() = default;
  // The peer address as "host:port".
  virtual std::string address() const = 0;
  // The relay identity of a peer that came through the Steam relay, if any.
  virtual std::optional<std::string> relay_identity() const { return std::nullopt; }
  // Sends PasswordNeeded (the bare id 112), reliable.
  virtual void send_password_needed() = 0;
  // Arms (or re-arms) the one challenge timer; when it fires the connection
  // calls JoinPasswordChallenge::timed_out().
  virtual void start_timer(double seconds) = 0;
  virtual void cancel_timer() = 0;
  virtual void disconnect(int reason) = 0;
  // Runs the loader handshake (InitialInfo, map, state ...).
  virtual void run_loader_handshake() = 0;
};

// The lockout key of a peer: its relay identity, else the host part of its
// address (the text before the last colon).
std::string peer_host(const PasswordChallengeLink& link);

// The challenge steps of one connection, over its record and the server's gate.
class JoinPasswordChallenge {
 public:
  JoinPasswordChallenge(JoinPasswordGate& gate, JoinPasswordSession& session, PasswordChallengeLink& link);

  // True when the gate is open (the record is marked cleared on the way) or
  // the right answer was given. The loader handshake runs only when true.
  bool cleared();
  // After every session ticket: the loader handshake when cleared, else ask.
  void continue_join(double now);
  // Asks once per connection; a locked-out machine is kicked instead.
  void ask(double now);
  // A Password (111) or PasswordProvided (113) packet, id byte first.
  void on_answer(std::span<const std::uint8_t> packet, double now);
  // The challenge timer fired.
  void timed_out();

 private:
  JoinPasswordGate& gate_;
  JoinPasswordSession& session_;
  PasswordChallengeLink& link_;
};

}  // namespace tf
