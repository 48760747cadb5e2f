#pragma once

// The classic variant of capture the flag: the same rules with classic
// defaults (intel 3 blocks from the base, no auto return, carriers may
// fire), classic corpses, and every fighter locked into the classic soldier
// with a fixed set of disabled tools. The client has no scene of its own for
// it: it plays in the capture-the-flag scene and reads the InitialInfo
// `classic` flag.

#include <array>

#include "modes/ctf_mode.h"

namespace tf {

class ClassicCTFMode : public CTFMode {
 public:
  static constexpr int CLASSIC_CLASS = CLASS_CLASSIC_SOLDIER;
  // Disabled on top of the class-selection default set, in this order.
  static constexpr std::array<int, 3> CLASSIC_DISABLED_TOOLS = {FLAREBLOCK_TOOL, CLASSIC_SMG_TOOL,
                                                                CLASSIC_SHOTGUN_TOOL};

  explicit ClassicCTFMode(TumbleforgeServer& server);

  std::optional<ClassSelection> prepare_join_selection(int team, const ClassSelection& selection) override;
  std::optional<bool> allows_class_selection(Player& player, const ClassSelection& selection) override;
  void configure_state_data(StateDataContent& packet) override;
  void configure_initial_info(InitialInfoContent& packet) override;
};

}  // namespace tf
