#pragma once

#include <string>

namespace quorvel {

/// The skill text handed to agents.
class QuorvelAISkillTemplate {
public:
    QuorvelAISkillTemplate() = delete;
    /// Same as QuorvelAIManifest::skillMarkdown(); throws like it.
    static std::string markdown();
};

} // namespace quorvel
