#pragma once

// Keeps a flood of one kind of log line down to a trickle: within each
// window of `interval` seconds the first `burst` lines of a key are written,
// the rest are counted, and the next line written tells how many were held
// back. A client that repeats a packet thousands of times a second thus
// costs the log a few lines every few seconds.

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tf {

// A client's packets set off at most CLIENT_LOG_BURST lines of one kind per
// CLIENT_LOG_INTERVAL_SECONDS, before and after the join alike; the next
// line written counts those held back.
inline constexpr double CLIENT_LOG_INTERVAL_SECONDS = 5.0;
inline constexpr int CLIENT_LOG_BURST = 3;

template <class Key = std::string>
class LogLimiter {
 public:
  explicit LogLimiter(double interval, int burst = 1) : interval_(interval), burst_(burst) {}

  // Whether a line of `key` may be written at `now` (seconds of a monotonic
  // clock). When it may, the answer is the number of lines of the key held
  // back since the last one written; otherwise this line is counted.
  template <class K>
  std::optional<long long> admit(const K& key, double now) {
    auto found = windows_.find(key);
    if (found == windows_.end()) found = windows_.emplace(Key(key), Window{}).first;
    Window& window = found->second;
    if (!window.started || now - window.start >= interval_ || now < window.start) {
      window.started = true;
      window.start = now;
      window.lines = 0;
    }
    if (window.lines >= burst_) {
      ++window.suppressed;
      return std::nullopt;
    }
    ++window.lines;
    const long long held_back = window.suppressed;
    window.suppressed = 0;
    return held_back;
  }

  void clear() { windows_.clear(); }

 private:
  struct Window {
    bool started = false;
    double start = 0.0;
    int lines = 0;
    long long suppressed = 0;
  };

  double interval_;
  int burst_;
  std::map<Key, Window, std::less<>> windows_;
};

// Within one reading of a file, the first FILE_WARNING_BURST warnings of one
// kind are written and the rest only counted, so a file of a million bad rows
// costs a few dozen lines; the reader then writes one line saying how many
// more there were.
inline constexpr std::size_t FILE_WARNING_BURST = 32;

class WarningTally {
 public:
  explicit WarningTally(std::size_t burst = FILE_WARNING_BURST) : burst_(burst) {}

  // Whether the warning met now is to be written.
  bool admit() { return ++seen_ <= burst_; }
  // The warnings met but not written.
  std::size_t held_back() const { return seen_ > burst_ ? seen_ - burst_ : 0; }

 private:
  std::size_t burst_;
  std::size_t seen_ = 0;
};

// The tail a limited line carries: nothing, or how many similar lines were held back.
inline std::string held_back_note(long long held_back) {
  return held_back > 0 ? fmt::format(" ({} similar line(s) suppressed)", held_back) : std::string();
}

}  // namespace tf
