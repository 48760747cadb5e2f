#pragma once

// A server on a generated hilly map, "Bench", loaded from a temporary
// folder that goes with it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/log.h"
#include "core/server.h"
#include "runtime/config.h"
#include "voxel/map_generator.h"
#include "world/world_manager.h"

namespace tf::bench {

struct HillsServer {
  // `folder_pattern` is a mkdtemp pattern; a given `sink` takes the log
  // from before the server starts until after it is gone.
  explicit HillsServer(const char* folder_pattern, LogSink* sink = nullptr) : sink_(sink) {
    if (sink_ != nullptr) set_log_sink(sink_);
    std::string pattern = (std::filesystem::temp_directory_path() / folder_pattern).string();
    root = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(root / "maps");
    const voxel::Bytes map = voxel::generate_map_file(voxel::MapKind::hills);
    std::ofstream(root / "maps" / "Bench.vxl", std::ios::binary)
        .write(reinterpret_cast<const char*>(map.data()), static_cast<std::streamsize>(map.size()));
    ServerConfig config;
    config.bans_path = (root / "bans.json").string();
    config.maps_path = (root / "maps").string();
    server = std::make_unique<TumbleforgeServer>(config, clock);
    server->world_manager->load_map("Bench");
  }

  ~HillsServer() {
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    if (sink_ != nullptr) set_log_sink(nullptr);
  }

  HillsServer(const HillsServer&) = delete;
  HillsServer& operator=(const HillsServer&) = delete;

  std::filesystem::path root;
  ManualClock clock;
  std::unique_ptr<TumbleforgeServer> server;

 private:
  LogSink* sink_;
};

}  // namespace tf::bench
