#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::test {

/// A file's bytes, or "" when it cannot be read.
inline std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

/// A snapshot document with every required key, the given ones replacing the empty defaults.
inline nlohmann::json snapshotJSON(const nlohmann::json& parts) {
    using nlohmann::json;
    json document = {{"schemaVersion", 1},                 {"appIdentifier", "com.ostrevane.quorvel"},
                     {"forwardRuleGroups", json::array()}, {"headerRules", json::array()},
                     {"corsRules", json::array()},         {"mockRules", json::array()},
                     {"sourceApps", ""}};
    if (parts.is_object()) document.update(parts);
    return document;
}

} // namespace quorvel::test
