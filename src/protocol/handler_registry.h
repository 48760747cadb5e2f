#pragma once

// The table of gameplay handlers by packet id, and the per-id windows that
// keep dispatch log lines from flooding. The handler type is the caller's
// (the dispatcher decides what a handler receives); nothing here knows the
// server.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tf::protocol {

inline constexpr double UNROUTABLE_LOG_INTERVAL_SECONDS = 60.0;
inline constexpr double HANDLER_ERROR_LOG_INTERVAL_SECONDS = 10.0;

template <class Handler>
class HandlerRegistry {
 public:
  // One handler per id: a later registration replaces the earlier one.
  void register_handler(std::uint8_t packet_id, Handler handler) {
    auto& slot = handlers_[packet_id];
    if (!slot) ++count_;
    slot = std::move(handler);
  }
  const Handler* find(int packet_id) const {
    if (packet_id < 0 || packet_id > 255) return nullptr;
    const auto& slot = handlers_[static_cast<std::size_t>(packet_id)];
    return slot ? &*slot : nullptr;
  }
  bool contains(int packet_id) const { return find(packet_id) != nullptr; }
  std::size_t size() const { return count_; }

 private:
  std::array<std::optional<Handler>, 256> handlers_{};
  std::size_t count_ = 0;
};

// At most one log line per packet id and window, shared by every client:
// admit() answers the number of lines suppressed since the last one when a
// line may be written now (starting a new window), or nullopt when this one
// is to be counted and dropped. Times are monotonic seconds.
class PerIdLogLimiter {
 public:
  explicit PerIdLogLimiter(double window_seconds) : window_(window_seconds) {}

  std::optional<int> admit(std::uint8_t packet_id, double now) {
    State& s = states_[packet_id];
    if (s.logged && now - s.last < window_) {
      ++s.suppressed;
      return std::nullopt;
    }
    const int suppressed = s.suppressed;
    s = State{true, now, 0};
    return suppressed;
  }

 private:
  struct State {
    bool logged = false;
    double last = 0.0;
    int suppressed = 0;
  };
  double window_;
  std::array<State, 256> states_{};
};

}  // namespace tf::protocol
