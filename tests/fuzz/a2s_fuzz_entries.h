#pragma once

// Entry logic of the server-query fuzz target: any datagram on the game port
// gets no reply or exactly the reply of its kind (the two LAN answers, or an
// A2S reply with its header and one of the four reply kinds), and a reply in
// its split form reassembles to itself. The libFuzzer target and the corpus
// test in tests/discovery call the same function.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "core/server.h"
#include "discovery/a2s_handler.h"
#include "player/player.h"

namespace tf::fuzz {

inline void a2s_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

struct A2SFuzzServer {
  A2SFuzzServer() {
    ServerConfig config;
    config.bans_path = "/nonexistent/tf-fuzz-bans.json";
    server = std::make_unique<TumbleforgeServer>(config, clock);
    for (int id = 0; id < 40; ++id) {
      auto player = std::make_shared<Player>(id, std::string(id % 17, static_cast<char>('a' + id % 26)), 2);
      player->is_bot = id % 3 == 0;
      player->score = id * 1000 - 7000;
      server->players.emplace(id, player);
    }
    handler = std::make_unique<A2SHandler>(*server, std::array<std::uint8_t, 16>{7, 7, 7});
  }
  ManualClock clock;
  std::unique_ptr<TumbleforgeServer> server;
  std::unique_ptr<A2SHandler> handler;
};

inline void fuzz_a2s(const std::uint8_t* data, std::size_t size) {
  static A2SFuzzServer fuzz_server;
  A2SHandler& handler = *fuzz_server.handler;
  const std::span<const std::uint8_t> datagram(data, size);
  const DatagramAddress from{0x0100007F, 27005};
  const auto reply = handler.handle_packet(datagram, from);
  if (!reply) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text == "HELLO") {
    a2s_check(*reply == std::vector<std::uint8_t>{'H', 'I'}, "HELLO answered with something but HI");
    return;
  }
  if (text == "HELLOLAN") {
    a2s_check(!reply->empty() && reply->front() == '{' && reply->back() == '}', "HELLOLAN answered without JSON");
    return;
  }
  a2s_check(size >= 5 && data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF && data[3] == 0xFF,
            "a reply to a datagram that is no query");
  a2s_check(reply->size() >= 6 && (*reply)[0] == 0xFF && (*reply)[1] == 0xFF && (*reply)[2] == 0xFF &&
                (*reply)[3] == 0xFF,
            "a reply without the A2S header");
  const std::uint8_t kind = (*reply)[4];
  a2s_check(kind == a2s::A2S_INFO_RESPONSE || kind == a2s::A2S_PLAYER_RESPONSE || kind == a2s::A2S_RULES_RESPONSE ||
                kind == a2s::A2S_CHALLENGE_RESPONSE,
            "an unknown reply kind");
  a2s_check(kind != a2s::A2S_CHALLENGE_RESPONSE || reply->size() == 9, "a challenge reply that is not 9 bytes");
  std::vector<std::uint8_t> reassembled;
  const auto datagrams = a2s::split_reply(*reply, 5);
  for (const auto& part : datagrams) {
    a2s_check(part.size() <= a2s::SINGLE_REPLY_LIMIT, "a datagram over the single-reply limit");
    const std::size_t skip = datagrams.size() == 1 ? 0 : a2s::SPLIT_HEADER_BYTES;
    reassembled.insert(reassembled.end(), part.begin() + static_cast<std::ptrdiff_t>(skip), part.end());
  }
  a2s_check(reassembled == *reply, "a split reply that does not reassemble");
}

}  // namespace tf::fuzz
