#include "Varnock/ProxyServer/RuleTags.hpp"

namespace quorvel::RuleTags {

const std::vector<RuleTag>& all() {
    static const std::vector<RuleTag> tags{header, forward, cors, mock, local, preflight, interception, tunnel, upstreamProxy,
                                             throttle, breakpoint};
    return tags;
}

const RuleTag* ofType(std::string_view type) {
    for (const auto& tag : all())
        if (tag.type == type) return &tag;
    return nullptr;
}

} // namespace quorvel::RuleTags
