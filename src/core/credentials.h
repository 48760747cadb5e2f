#pragma once

// The server's credentials stay out of what its children inherit.

namespace tf {

struct ServerConfig;

// Withholds from every child started from here on the community master's
// write token (by name) and each secret of the configuration (by value: an
// operator may have exported it too). Every server program calls it as soon
// as it has read its configuration, to serve or to check it, before any
// child starts. The fleet does not: its instances are servers, given the
// environment the fleet was given.
void withhold_credentials(const ServerConfig& config);

}  // namespace tf
