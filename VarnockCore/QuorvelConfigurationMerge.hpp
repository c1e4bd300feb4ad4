#pragma once

#include <filesystem>

#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

/// Lays the changes that lead from `base` to `mine` onto `theirs` (a three-way merge), so that an
/// editor whose copy is older than the store keeps the store's newer changes.
///
/// Rule lists merge by id: rules added on either side are kept, a rule deleted in `mine` goes,
/// and a rule changed on both sides merges field by field, `mine` winning where both changed the
/// same field. A rule that `theirs` deleted while `mine` changed it is kept, so typing is never
/// lost. The application selection is `mine` when it changed, otherwise `theirs`; settings merge
/// key by key the same way. Every configuration section (configurationSections()) takes part;
/// everything else comes from `theirs`.
ProxyConfiguration mergeConfigurationEdits(const ProxyConfiguration& base, const ProxyConfiguration& mine,
                                           const ProxyConfiguration& theirs);

/// The exclusive lock that quorvelctl's rule commands and the application hold from reading the
/// stored configuration to saving it: a flock on "<domain file>.edit-lock". Throws
/// QuorvelDefaultsError when the lock file cannot be opened or locked.
class QuorvelConfigurationEditLock {
public:
    explicit QuorvelConfigurationEditLock(const std::filesystem::path& defaultsFile);
    ~QuorvelConfigurationEditLock();
    /// The lock file that goes with a domain file.
    static std::filesystem::path lockFile(const std::filesystem::path& defaultsFile);
    QuorvelConfigurationEditLock(const QuorvelConfigurationEditLock&) = delete;
    QuorvelConfigurationEditLock& operator=(const QuorvelConfigurationEditLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace quorvel
