#pragma once

#include <string>
#include <vector>

namespace quorvel::ctl {

/// Arguments after the command's own name, e.g. for `quorvelctl config export --output f`
/// the config command receives {"export", "--output", "f"}. Each command prints exactly what
/// it answers on standard output and returns the process exit status.
using Arguments = std::vector<std::string>;

/// Entry point of the tool: dispatches on the first word.
int run(int argc, char** argv);

int serveCommand(const Arguments& arguments);
int configCommand(const Arguments& arguments);

} // namespace quorvel::ctl
