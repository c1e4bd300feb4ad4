#include "quorvelctl/Commands.hpp"

#include <cstdio>

namespace quorvel::ctl {

int serveCommand(const Arguments&) {
    std::puts("{\"error\":{\"code\":\"not_implemented\",\"details\":{},\"message\":\"serve is not available yet\"},\"ok\":false}");
    return 1;
}

} // namespace quorvel::ctl
