#pragma once

// The bot runtime as the server core sees it: the director (bot_director.h),
// the difficulty balance and the stimulus bus.

#include "bots/runtime/bot_director.h"
#include "bots/runtime/bot_skill_balancer.h"
#include "bots/runtime/bot_stimulus_bus.h"
