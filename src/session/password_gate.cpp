/*
 * Holds joining clients back until they give the right password. JoinPasswordGate keeps the
 * secret, the limits and the lockouts, JoinPasswordSession counts one connection's tries, and
 * JoinPasswordChallenge drives both and reaches the peer through its link. A session ticket leads
 * to continue_join, which runs the loader handshake or asks; answers then go through on_answer and
 * are accepted, asked for again or refused with a lockout. The now values must all come from one
 * clock, because lockout ends and answer gaps are compared against them.
 */
#include "session/password_gate.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "gamedata/enums.h"
#include "protocol/packets.h"
#include "runtime/config.h"

namespace tf {
namespace {

Logger& log() {
  static Logger& logger = get_logger("session.connection");
  return logger;
}

// Walks all MAX_PASSWORD_BYTES positions whatever the texts hold, so the
// time taken says nothing about how much of the secret an answer matched.
// Both texts are at most MAX_PASSWORD_BYTES long.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Positions past the end read as 0 below, so the lengths must count too: otherwise "ab" would
  // equal "ab" followed by a zero byte.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < MAX_PASSWORD_BYTES; ++i) {
    const unsigned ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0U;
    const unsigned cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0U;
    diff |= ca ^ cb;
  }
  return diff == 0;
}

// The answer of a password packet; none when its body cannot be read.
std::optional<std::string> read_answer(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  try {
    const auto body = packet.subspan(1);
    if (packet[0] == PASSWORD_PACKET_ID) return protocol::Password::from_body(body).password;
    return protocol::PasswordProvided::from_body(body).password;
  } catch (const std::exception&) {
    // An unreadable body is judged later as an empty answer, so it still uses up a try.
    return std::nullopt;
  }
}

}  // namespace

std::string_view password_outcome_name(PasswordOutcome outcome) {
  switch (outcome) {
    case PasswordOutcome::accepted:
      return "accepted";
    case PasswordOutcome::retry:
      return "retry";
    case PasswordOutcome::refused:
      return "refused";
  }
  // Reached only by a value outside the enum, which reads as the strictest outcome.
  return "refused";
}

// ---------------------------------------------------------------- gate

JoinPasswordGate::JoinPasswordGate(const ServerConfig& server_config)
    : config(&server_config),
      enabled(!server_config.join_password.empty()),
      max_attempts(std::max(1, server_config.password_max_attempts)),
      timeout(std::max(1.0, server_config.password_timeout_seconds)),
      lockout(std::max(0.0, server_config.password_lockout_seconds)),
      secret(server_config.join_password) {}

JoinPasswordGate::~JoinPasswordGate() {
  // Leave no copy of the secret in freed memory.
  volatile char* p = secret.data();
  // The volatile pointer keeps the compiler from dropping writes to a string that is about to be
  // destroyed.
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

bool JoinPasswordGate::matches(std::optional<std::string_view> candidate) const {
  const std::string_view answer = candidate.value_or(std::string_view{});
  // An empty secret matches nothing, not even an empty answer; a disabled gate is opened by
  // JoinPasswordChallenge::cleared() instead.
  if (secret.empty() || answer.size() > MAX_PASSWORD_BYTES) {
    // Same work as a real comparison, whatever the answer was.
    (void)constant_time_equal(secret, secret);
    return false;
  }
  return constant_time_equal(answer, secret);
}

bool JoinPasswordGate::locked_out(const std::string& address, double now) {
  const auto found = _locked_until.find(address);
  if (found == _locked_until.end()) return false;
  // The end itself is already free: a lockout of 60 set at 100 holds for times below 160.
  if (found->second > now) return true;
  _locked_until.erase(found);
  return false;
}

void JoinPasswordGate::lock(const std::string& address, double now) {
  if (lockout <= 0.0) return;
  // An address already in the table needs no room, so only a new one triggers the eviction. A full
  // table of 4096 drops the 1024 entries that end soonest and is left with 3072 before the new one
  // goes in.
  if (_locked_until.size() >= MAX_TRACKED_ADDRESSES && !_locked_until.contains(address)) {
    std::vector<std::pair<double, std::string>> by_end;
    by_end.reserve(_locked_until.size());
    for (const auto& [host, until] : _locked_until) by_end.emplace_back(until, host);
    const std::size_t forget = std::min(LOCKOUT_EVICTION_BATCH, by_end.size());
    std::partial_sort(by_end.begin(), by_end.begin() + static_cast<std::ptrdiff_t>(forget), by_end.end());
    for (std::size_t i = 0; i < forget; ++i) _locked_until.erase(by_end[i].second);
  }
  // Locking an address again replaces its old end, so the time runs anew from now.
  _locked_until[address] = now + lockout;
}

JoinPasswordGate& gate_for(std::unique_ptr<JoinPasswordGate>& slot, const ServerConfig& config) {
  // Configurations are compared by address, so values edited in the same object do not reach an
  // existing gate. Rebuilding destroys the old gate together with its lockouts, and references
  // returned earlier are then no longer valid.
  if (slot == nullptr || slot->config != &config) slot = std::make_unique<JoinPasswordGate>(config);
  return *slot;
}

// ---------------------------------------------------------------- session

PasswordOutcome JoinPasswordSession::answer(const JoinPasswordGate& gate,
                                            std::optional<std::string_view> candidate, double now) {
  // The gap is measured from the previous answer, rushed or not: with answers at 10.0, 10.3 and
  // 10.6 both later ones are rushed. The first answer never is.
  const bool rushed = last_attempt_at.has_value() && now - *last_attempt_at < MIN_ATTEMPT_INTERVAL;
  last_attempt_at = now;
  // Compared even when rushed, so a rushed answer costs the same time.
  const bool right = gate.matches(candidate);
  if (right && !rushed) {
    cleared = true;
    return PasswordOutcome::accepted;
  }
  // A right but rushed answer lands here too and costs a try. With max_attempts at 3, the first
  // two failures give retry and the third gives refused.
  ++attempts;
  return attempts >= gate.max_attempts ? PasswordOutcome::refused : PasswordOutcome::retry;
}

// ---------------------------------------------------------------- challenge

std::string peer_host(const PasswordChallengeLink& link) {
  if (std::optional<std::string> identity = link.relay_identity()) return std::move(*identity);
  std::string address = link.address();
  // The last colon precedes the port, while an IPv6 host has colons of its own. Without the port,
  // a peer that reconnects from another one still meets its lockout.
  const std::size_t colon = address.rfind(':');
  if (colon != std::string::npos) address.resize(colon);
  return address;
}

JoinPasswordChallenge::JoinPasswordChallenge(JoinPasswordGate& gate, JoinPasswordSession& session,
                                             PasswordChallengeLink& link)
    : gate_(gate), session_(session), link_(link) {}

bool JoinPasswordChallenge::cleared() {
  if (!gate_.enabled) session_.cleared = true;
  return session_.cleared;
}

void JoinPasswordChallenge::continue_join(double now) {
  if (cleared()) {
    link_.run_loader_handshake();
    return;
  }
  ask(now);
}

void JoinPasswordChallenge::ask(double now) {
  if (session_.asked_at.has_value()) return;  // a repeated ticket asks nothing more
  const std::string host = peer_host(link_);
  if (gate_.locked_out(host, now)) {
    log().info("Refused {}: locked out after wrong join passwords", host);
    link_.disconnect(ERROR_KICKED);
    return;
  }
  // pending() looks at asked_at, so it is set before the timer and the request that may lead to
  // on_answer or timed_out. A locked-out peer returned above and never becomes pending.
  session_.asked_at = now;
  link_.start_timer(gate_.timeout);
  link_.send_password_needed();
  log().info("Asked {} for the join password", host);
}

void JoinPasswordChallenge::on_answer(std::span<const std::uint8_t> packet, double now) {
  // Packets that arrive before the question, after acceptance or after the last try are ignored; a
  // late one would otherwise lock the host again.
  if (!session_.pending() || session_.attempts >= gate_.max_attempts) return;
  if (packet.empty() || (packet[0] != PASSWORD_PACKET_ID && packet[0] != PASSWORD_PROVIDED_PACKET_ID)) return;
  std::optional<std::string> answer = read_answer(packet);
  const PasswordOutcome outcome =
      session_.answer(gate_, answer ? std::optional<std::string_view>(*answer) : std::nullopt, now);
  if (answer) {
    volatile char* p = answer->data();
    for (std::size_t i = 0; i < answer->size(); ++i) p[i] = 0;
  }
  const std::string host = peer_host(link_);
  switch (outcome) {
    case PasswordOutcome::accepted:
      link_.cancel_timer();
      log().info("Join password accepted from {}", host);
      link_.run_loader_handshake();
      break;
    case PasswordOutcome::retry:
      log().info("Wrong join password from {} ({} of {})", host, session_.attempts, gate_.max_attempts);
      // The timer is not restarted, so all tries share the one time-out that began with the first
      // question.
      link_.send_password_needed();
      break;
    case PasswordOutcome::refused:
      link_.cancel_timer();
      // The lockout is stored before the disconnect, so it is in place when the peer comes back.
      gate_.lock(host, now);
      log().warning("Kicked {} after {} wrong join passwords", host, session_.attempts);
      link_.disconnect(ERROR_KICKED);
      break;
  }
}

void JoinPasswordChallenge::timed_out() {
  // A timer that fires after the right answer does nothing. Running out of time disconnects but
  // sets no lockout.
  if (!session_.pending()) return;
  log().info("No join password from {} in time", peer_host(link_));
  link_.disconnect(ERROR_TIMEOUT);
}

}  // namespace tf
