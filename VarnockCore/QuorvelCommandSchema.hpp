#pragma once

#include <string>

namespace quorvel {

/// One command's description as a stand-alone JSON document.
class QuorvelCommandSchema {
public:
    QuorvelCommandSchema() = delete;
    /// Same as QuorvelAIManifest::commandSchemaData(commandId); throws like it.
    static std::string data(const std::string& commandId);
};

} // namespace quorvel
