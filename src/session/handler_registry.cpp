/*
 * Holds the one process-wide handler table, built on first use.
 */
#include "session/handler_registry.h"

namespace tf {

HandlerRegistry& handler_registry() {
  static HandlerRegistry registry;
  return registry;
}

}  // namespace tf
