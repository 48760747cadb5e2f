#include "core/serve.h"

namespace tf {

// Filled in by the server core; until then a run ends at once.
void serve(const ServerConfig&, LoggingRuntime&, const ServeOptions&) {}

}  // namespace tf
