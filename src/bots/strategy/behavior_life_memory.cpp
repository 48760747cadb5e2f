/*
 * Adapts BehaviorMemory to the LifeMemory interface, forwarding each call and narrowing a returned
 * contact to the one field asked for, so confidence and uncertainty stay behind this boundary.
 */
#include "bots/strategy/behavior_life_memory.h"

#include "bots/strategy/behavior_memory.h"

namespace tf::bots {
namespace {

class BehaviorLifeMemory final : public LifeMemory {
 public:
  void observe(const PerceptionFrame& frame, const PlayerSnapshot& player,
               const PlayerSnapshot* visible) override {
    memory_.observe(frame, player, visible);
  }
  std::optional<Vector3> contact(const Vector3& position, double now) const override {
    const std::optional<Contact> best = memory_.contact(position, now);
    if (!best) return std::nullopt;
    return best->position;
  }
  // Runs the same search as contact, so with equal arguments and no observe in between, both
  // describe the same contact. A caller that mixes different positions or times may pair one
  // contact's place with another's expiry.
  std::optional<double> contact_expires_at(const Vector3& position, double now) const override {
    const std::optional<Contact> best = memory_.contact(position, now);
    if (!best) return std::nullopt;
    return best->expires_at;
  }
  double penalty(std::string_view kind, const Vector3& position, double now) const override {
    return memory_.penalty(kind, position, now);
  }
  void record(std::string_view kind, const Vector3& position, double now, bool success) override {
    memory_.record(kind, position, now, success);
  }
  double pressure() const override { return memory_.pressure(); }

 private:
  BehaviorMemory memory_;
};

}  // namespace

std::unique_ptr<LifeMemory> make_behavior_memory() {
  return std::make_unique<BehaviorLifeMemory>();
}

}  // namespace tf::bots
