#include "session/connection.h"

// The join steps that follow the handshake: the password gate, the loader
// handshake with its map stream, and the new-player step. Each is a no-op
// until its code lands; the handshake around them is complete.

namespace tf {

void Connection::continue_join() {}

void Connection::on_password_packet(std::span<const std::uint8_t>) {}

void Connection::on_new_player_connection(std::span<const std::uint8_t>) {}

void Connection::on_client_in_menu_pre_join() {}

}  // namespace tf
