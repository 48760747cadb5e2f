#pragma once

// The coordinator's per-life memory backed by BehaviorMemory: contacts,
// pressure and task outcomes of one life.

#include <memory>

#include "bots/strategy/cooperative_behavior.h"

namespace tf::bots {

// A fresh, empty behaviour memory for a new life (CooperativeServices::make_memory).
std::unique_ptr<LifeMemory> make_behavior_memory();

}  // namespace tf::bots
