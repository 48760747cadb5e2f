// The operator commands that hand map, mode and round changes to the match
// transition service. A map or mode change only schedules the change and
// answers at once: the map is parsed on a worker thread while ticks go on.

#include <string>
#include <string_view>

#include "admin/commands.h"
#include "core/server.h"
#include "modes/base_mode.h"
#include "runtime/config.h"
#include "session/match_transition.h"
#include "world/world_manager.h"

namespace tf {
namespace {

constexpr std::string_view TRANSITION_COMMAND_BLANKS = " \t\n\r\f\v";

// The result is a view into the caller's text, so it must not outlive it. Only the ends are cut: "
// a b " gives "a b", and text made of blanks alone gives an empty view.
std::string_view transition_command_trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(TRANSITION_COMMAND_BLANKS);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(TRANSITION_COMMAND_BLANKS);
  return text.substr(first, last - first + 1);
}

// Sessions whose launcher owns map and mode refuse every transition.
bool refused_in_isolated_session(CommandContext& ctx) {
  if (ctx.server.config.ugc_runtime) {
    send_message(ctx.server, ctx.player, "Not available in the Map Creator session.");
    return true;
  }
  if (ctx.server.config.tutorial_runtime) {
    send_message(ctx.server, ctx.player, "Not available in the Tutorial.");
    return true;
  }
  return false;
}

// A successful change that makes the clients reconnect gets no reply; refusals and all other
// results go back to the caller as chat text.
void reply_transition_result(CommandContext& ctx, const TransitionResult& result) {
  if (result.ok && result.reconnect_required) return;
  send_message(ctx.server, ctx.player, result.message);
}

void map_command(CommandContext& ctx) {
  if (refused_in_isolated_session(ctx)) return;
  // The name is taken from raw_args rather than from the split args, so a blank inside it reaches
  // request_map_change unharmed.
  const std::string_view name = transition_command_trim(ctx.raw_args);
  if (name.empty()) {
    // Without a world manager the reply still goes out, with nothing after the colon.
    const std::string current = ctx.server.world_manager ? ctx.server.world_manager->map_name : std::string();
    send_message(ctx.server, ctx.player, "Current map: " + current);
    send_message(ctx.server, ctx.player, "Usage: /map <mapname>");
    return;
  }
  reply_transition_result(ctx, ctx.server.match_transition->request_map_change(name, &ctx.player));
}

void mode_command(CommandContext& ctx) {
  if (refused_in_isolated_session(ctx)) return;
  // This check also guards args.front() below, which needs at least one argument. Any further
  // arguments are ignored.
  if (ctx.args.empty()) {
    send_message(ctx.server, ctx.player,
                 "Current mode: " + (ctx.server.mode ? ctx.server.mode->name : std::string("None")));
    send_message(ctx.server, ctx.player, "Usage: /mode <tdm|ctf|cctf|zom|vip|mh|tc|dia|dem|oc|arena>");
    return;
  }
  reply_transition_result(ctx,
                          ctx.server.match_transition->request_mode_change(ctx.args.front(), &ctx.player));
}

void restart_command(CommandContext& ctx) {
  if (refused_in_isolated_session(ctx)) return;
  // The result is kept because it is used twice: the caller gets its message either way, while the
  // announcement to everyone follows only a restart that went through.
  const TransitionResult result = ctx.server.match_transition->restart_round();
  reply_transition_result(ctx, result);
  if (result.ok) ctx.server.broadcast_message("Match restarted!");
}

}  // namespace

// The handlers above have internal linkage, so this call is how they become reachable. The mode
// list in the usage text is repeated by hand in mode_command, so change both together.
void register_transition_commands(CommandRegistry& registry) {
  register_command("map",
                   {.aliases = {"changemap"},
                    .admin_only = true,
                    .usage = "/map <mapname>",
                    .description = "Change the current map"},
                   map_command, registry);
  register_command("mode",
                   {.aliases = {"gamemode"},
                    .admin_only = true,
                    .usage = "/mode <tdm|ctf|cctf|zom|vip|mh|tc|dia|dem|oc|arena>",
                    .description = "Change the game mode"},
                   mode_command, registry);
  register_command("restart",
                   {.aliases = {"reset"},
                    .admin_only = true,
                    .usage = "/restart",
                    .description = "Restart the current round/match"},
                   restart_command, registry);
}

}  // namespace tf
