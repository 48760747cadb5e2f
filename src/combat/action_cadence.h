#pragma once

// Paces a human player's repeated actions (shots and swings on the "fire"
// lane, block builds on "build") by the client frame labels they carry, with
// an arrival-time fallback and a token bucket in server time. Labels do not
// bunch up when a lost reliable packet releases the ones behind it, arrival
// times do; the bucket bounds what forged labels can gain to one stall's
// burst. The clock only answers; callers decide what a refusal leads to.

#include <map>
#include <optional>
#include <string>

namespace tf {

namespace cadence {

inline constexpr double TICK_RATE = 60.0;  // client frames per second
inline constexpr double ARRIVAL_GRACE = 1.0 / 60.0;
inline constexpr long long LABEL_LEAD_FRAMES = 3;
inline constexpr long long RELABEL_FRAMES = 10;
inline constexpr double DEFAULT_STALL_SECONDS = 0.35;
inline constexpr double MIN_STALL_SECONDS = 0.25;
inline constexpr double MAX_STALL_SECONDS = 1.5;
inline constexpr double MIN_BUCKET = 2.0;
inline constexpr double MAX_BUCKET = 32.0;

// The peer's round-trip statistics in milliseconds; absent values count as 0.
struct PeerRoundTrip {
  std::optional<double> round_trip_ms;
  std::optional<double> variance_ms;
};

// Longest delay the link can impose on reliable packets: two retransmission
// time-outs plus 0.1 s. No peer, or unusable figures, give the default.
double link_stall_seconds(const std::optional<PeerRoundTrip>& peer);

// Fewest client frames that must separate two actions `interval` seconds apart.
long long interval_frames(double interval);

double bucket_capacity(double stall_seconds, double interval);

}  // namespace cadence

// What the clock reads from the player at decision time.
struct CadenceClientView {
  std::optional<long long> newest_label;   // newest label received in client data
  std::optional<long long> applied_label;  // last simulated input label
  double stall_seconds = cadence::DEFAULT_STALL_SECONDS;
};

struct CadenceLane {
  std::optional<long long> label;
  double interval = 0.0;
  double due = 0.0;
  double tokens = -1.0;  // below 0: never refilled
  double token_interval = 0.0;
  double refilled_at = 0.0;
  long long admitted = 0;
  long long refused = 0;
  long long by_label = 0;
};

struct CadenceRequest {
  std::optional<long long> label;
  double interval = 0.0;
  double now = 0.0;
  std::optional<long long> min_frames;
  double grace = cadence::ARRIVAL_GRACE;
};

// One player's lanes, created on first use.
class ActionCadence {
 public:
  static bool label_plausible(const CadenceClientView& client, std::optional<long long> label);

  bool peek(const CadenceClientView& client, const std::string& key, const CadenceRequest& request) const;
  bool admit(const CadenceClientView& client, const std::string& key, const CadenceRequest& request);

  // Every lane (at a spawn) or one named lane.
  void reset(const std::optional<std::string>& key = std::nullopt);

  const std::map<std::string, CadenceLane>& lanes() const { return lanes_; }

 private:
  struct Decision {
    bool admitted = false;
    bool by_arrival = false;
    bool plausible = false;
    double tokens = 0.0;
  };
  Decision decide(const CadenceClientView& client, const CadenceLane& lane,
                  const CadenceRequest& request) const;

  std::map<std::string, CadenceLane> lanes_;
};

}  // namespace tf
