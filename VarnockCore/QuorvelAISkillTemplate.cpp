/*
 * Forwards to QuorvelAIManifest::skillMarkdown, which reads SKILL.md again on every call.
 */
#include "VarnockCore/QuorvelAISkillTemplate.hpp"

#include "VarnockCore/QuorvelAIManifest.hpp"

namespace quorvel {

std::string QuorvelAISkillTemplate::markdown() { return QuorvelAIManifest::skillMarkdown(); }

} // namespace quorvel
