#pragma once

// Injected time. Game code asks the server's clock, never the system, so that
// tests can drive every timed rule with a manual clock.

namespace tf {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual double wall() const = 0;
  // Seconds on a clock that never goes backwards; its origin is arbitrary.
  virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  double wall() const override;
  double monotonic() const override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wall_start = 1'767'225'600.0, double monotonic_start = 1000.0)
      : wall_(wall_start), monotonic_(monotonic_start) {}

  double wall() const override { return wall_; }
  double monotonic() const override { return monotonic_; }

  void advance(double seconds) {
    wall_ += seconds;
    monotonic_ += seconds;
  }
  void set_wall(double seconds) { wall_ = seconds; }
  // One clock alone, as when the wall clock is stepped or the loop stalls.
  void advance_wall(double seconds) { wall_ += seconds; }
  void advance_monotonic(double seconds) { monotonic_ += seconds; }

 private:
  double wall_;
  double monotonic_;
};

// The process-wide system clock, for code that has no server object.
const Clock& system_clock();

}  // namespace tf
