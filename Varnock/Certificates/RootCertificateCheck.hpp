#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel {

/// What is wrong with the root files on disk, as a sentence for the panel; nothing when both
/// files are absent (no root yet) or when they form a usable root: the certificate reads, is
/// valid at `now` and belongs to the key.
std::optional<std::string> rootCertificateProblem(const std::filesystem::path& certificate,
                                                  const std::filesystem::path& key,
                                                  std::time_t now = std::time(nullptr));

} // namespace quorvel
