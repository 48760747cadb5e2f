// tf_testclient: connect to a server, optionally send a ticket and packets,
// and print what comes back.
//
//   tf_testclient --port 32887 [--host 127.0.0.1] [--version 168]
//                 [--ticket HEX] [--send HEX]... [--run-ms 2000]
//
// Each --send is one packet body, id byte first, in hexadecimal. Exit status:
// 0 when the connection was established, 1 when it was not, 2 for bad usage.

#include <fmt/core.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packet_table.h"
#include "testclient/test_client.h"

namespace {

using tf::testclient::Bytes;

// Turns hex text into bytes, two digits at a time, after dropping spaces and colons: "DE:AD 01"
// gives DE AD 01. An odd number of digits or a non-hex character gives nullopt, but empty text
// gives an empty vector, so a caller that needs at least one byte has to check for it.
std::optional<Bytes> parse_hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits += c;
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    // from_chars reports success after one good digit, so "1g" would read as 1; comparing the end
    // pointer is what rejects it. The same check refuses a leading "0x".
    if (ec != std::errc() || end != digits.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

using tf::testclient::parse_number;

int usage(std::string_view problem) {
  fmt::print(stderr, "tf_testclient: {}\n", problem);
  fmt::print(stderr,
             "usage: tf_testclient --port N [--host H] [--version V] [--ticket HEX] [--send HEX]... "
             "[--run-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port;
  std::string host = "127.0.0.1";
  std::uint32_t version = tf::testclient::DEFAULT_PROTOCOL_VERSION;
  std::optional<Bytes> ticket;
  std::vector<Bytes> sends;
  int run_ms = 2000;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so this test runs before the name is known, and an unknown
    // option in last place is reported as lacking its value.
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    const std::string_view value = argv[++i];
    if (arg == "--port") {
      port = parse_number<std::uint16_t>(value);
      if (!port) return usage("bad --port");
    } else if (arg == "--host") {
      host = std::string(value);
    } else if (arg == "--version") {
      const auto v = parse_number<std::uint32_t>(value);
      if (!v) return usage("bad --version");
      version = *v;
    } else if (arg == "--ticket") {
      ticket = parse_hex(value);
      if (!ticket) return usage("bad --ticket");
    } else if (arg == "--send") {
      auto body = parse_hex(value);
      // A body must hold at least its id byte, so an empty one is refused here, while an empty
      // --ticket is accepted and sent.
      if (!body || body->empty()) return usage("bad --send");
      sends.push_back(std::move(*body));
    } else if (arg == "--run-ms") {
      const auto v = parse_number<int>(value);
      if (!v || *v < 0 || *v > 600000) return usage("bad --run-ms");
      run_ms = *v;
    } else {
      return usage(fmt::format("unknown option {}", arg));
    }
  }
  if (!port) return usage("--port is required");

  tf::testclient::TestClient client;
  if (!client.connect(*port, version, std::chrono::milliseconds(5000), host)) {
    fmt::print("CONNECT failed to {}:{}\n", host, *port);
    return 1;
  }
  fmt::print("CONNECTED {}:{} protocol={}\n", host, *port, version);
  // Only the ticket's length is ever shown.
  if (ticket) {
    // Must come before the bodies: send_ticket stores the key that send_body masks with. Without
    // --ticket the bodies go out with an empty key.
    client.send_ticket(*ticket);
    fmt::print("SENT ticket len={}\n", ticket->size());
  }
  for (const Bytes& body : sends) client.send_body(body);

  // Index of the first packet not yet printed. An index survives the growth of received(), which
  // may move its elements; a pointer or iterator would not.
  std::size_t shown = 0;
  const auto show_new = [&] {
    for (; shown < client.received().size(); ++shown) {
      const auto& packet = client.received()[shown];
      // A packet that could not be decoded still gets its line, with the error text in place of
      // the fields.
      const std::string fields = packet.decoded ? tf::protocol::format_packet_fields(*packet.decoded)
                                                : "(" + packet.decode_error + ")";
      fmt::print("RECV packet_id={} ({}) len={} {}\n", packet.id(),
                 tf::protocol::get_packet_name(packet.id()), packet.body.size(), fields);
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  while (std::chrono::steady_clock::now() < deadline && !client.disconnected()) {
    // Short slices let packets be printed soon after they arrive and let a disconnect end the loop
    // before the deadline.
    client.run_for(std::chrono::milliseconds(20));
    show_new();
  }
  // Matters when the loop body never ran, as with --run-ms 0: packets that arrived while
  // connecting are printed here.
  show_new();
  if (client.disconnected()) {
    fmt::print("DISCONNECT reason={}\n", client.disconnect_reason().value_or(0));
  } else {
    client.disconnect();
  }
  return 0;
}
