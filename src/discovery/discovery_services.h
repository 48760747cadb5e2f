#pragma once

// Discovery and outside services the server starts, ticks and closes.

#include "discovery/a2s_handler.h"
#include "discovery/community_master.h"
#include "discovery/parity_manager.h"
#include "discovery/server_population.h"
#include "discovery/steam_master.h"
#include "discovery/steam_p2p.h"
