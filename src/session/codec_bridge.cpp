/*
 * Forwards the session layer's logging and pre-join needs to the protocol codec and hands the
 * results back as owned strings and plain vectors, so callers depend on no protocol type.
 */
#include "session/codec_bridge.h"

#include <fmt/format.h>

#include "protocol/hand_decoders.h"
#include "protocol/packet_table.h"

namespace tf {

std::string packet_name(int packet_id) {
  return std::string(protocol::get_packet_name(packet_id));
}

std::optional<std::string> client_packet_class_name(int packet_id) {
  if (!protocol::is_client_packet(packet_id)) return std::nullopt;
  return std::string(protocol::get_packet_name(packet_id));
}

std::optional<std::string> try_parse_packet_for_logging(int packet_id, std::span<const std::uint8_t> packet) {
  return protocol::try_parse_packet_for_logging(packet_id, packet);
}

PreJoinLoadout decode_pre_join_loadout(std::span<const std::uint8_t> body) {
  protocol::RuntimeSetClassLoadout decoded = protocol::decode_set_class_loadout_payload(body);
  PreJoinLoadout out;
  out.class_id = decoded.class_id;
  // Iterator copies let the decoder's element type differ from int; the prefabs can be moved
  // because decoded dies on return.
  out.loadout.assign(decoded.loadout.begin(), decoded.loadout.end());
  out.prefabs = std::move(decoded.prefabs);
  out.ugc_tools.assign(decoded.ugc_tools.begin(), decoded.ugc_tools.end());
  return out;
}

}  // namespace tf
