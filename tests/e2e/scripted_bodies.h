#pragma once

// Scripted players that stand still and stream their frames, for the
// end-to-end tests that need the server to see them holding a tool.

#include <chrono>
#include <vector>

#include "protocol/packets.h"
#include "testclient/test_client.h"

namespace tf::test {

struct ScriptedBody {
  testclient::TestClient client;
  int id = -1;
  int tool = 0;
  protocol::Vec3 eye{};
  protocol::Vec3 aim{1.0F, 0.0F, 0.0F};
  bool shows_weapon = false;
};

// Every body sends one frame of input and its position per client frame
// (1/60 s): faster input would pile up in the server's input buffer.
class FrameStream {
 public:
  void play_for(const std::vector<ScriptedBody*>& bodies, std::chrono::milliseconds duration) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + duration;
    auto next_frame = start;
    while (std::chrono::steady_clock::now() < deadline) {
      for (ScriptedBody* body : bodies) {
        protocol::ClientData data;
        data.loop_count = loop_;
        data.player_id = body->id;
        data.tool_id = body->tool;
        data.o_x = body->aim.x;
        data.o_y = body->aim.y;
        data.o_z = body->aim.z;
        data.can_display_weapon = body->shows_weapon;
        body->client.send_packet(data, false);
        protocol::PositionData where;
        where.x = body->eye.x;
        where.y = body->eye.y;
        where.z = body->eye.z;
        body->client.send_packet(where, false);
      }
      last_sent_loop_ = loop_++;
      next_frame += std::chrono::microseconds(16667);
      while (std::chrono::steady_clock::now() < next_frame) {
        for (ScriptedBody* body : bodies) body->client.run_for(1ms);
      }
    }
  }

  // The loop number of the last frame sent.
  int last_sent_loop() const { return last_sent_loop_; }

 private:
  int loop_ = 1;
  int last_sent_loop_ = 0;
};

}  // namespace tf::test
