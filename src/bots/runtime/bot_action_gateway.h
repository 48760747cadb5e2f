#pragma once

// The one door through which bots act on the world: it calls the same
// combat, construction, construct, deployable and oriented-item services as
// human packets do. Built by the director; its operations come with the
// bots' actions.

namespace tf {

class TumbleforgeServer;

class BotActionGateway {
 public:
  explicit BotActionGateway(TumbleforgeServer& server) : server(server) {}

  TumbleforgeServer& server;
};

}  // namespace tf
