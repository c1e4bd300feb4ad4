#include "VarnockCore/QuorvelCommandSchema.hpp"

#include "VarnockCore/QuorvelAIManifest.hpp"

namespace quorvel {

std::string QuorvelCommandSchema::data(const std::string& commandId) {
    return QuorvelAIManifest::commandSchemaData(commandId);
}

} // namespace quorvel
