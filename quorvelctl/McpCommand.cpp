#include "quorvelctl/Commands.hpp"

namespace quorvel::ctl {

int mcpCommand(const Arguments&) { return printError("not_implemented", "mcp is not available yet", {}, false, 1); }

} // namespace quorvel::ctl
