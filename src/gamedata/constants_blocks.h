#pragma once

// The stages of the shared constants load, in the order build_constants()
// runs them. Private to the constants catalogue.

#include <iosfwd>

#include "gamedata/constants.h"

namespace tf {

// Everything defined before the developer override step. Prints a line to
// `out` for any map-creator zone whose extent it has to make even.
void define_first_block(ConstantRegistry& registry, std::ostream& out);
// The per-class tables, built from the (possibly overridden) per-class
// scalars, and the complete tool block.
void define_second_block(ConstantRegistry& registry);
// The last assignments of a few tool values.
void define_closing_block(ConstantRegistry& registry);

}  // namespace tf
