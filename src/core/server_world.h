#pragma once

// The world manager the server builds and loads its map through.

#include "world/world_manager.h"
