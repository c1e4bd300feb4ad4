#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "VarnockCore/QuorvelNotifications.hpp"

namespace quorvel {

/// The rules and the application selection kept in the defaults domain shared by the
/// application and quorvelctl.
///
/// Reading is forgiving: every list is read on its own, values of older versions are converted
/// and anything unreadable falls back to the default; before a save replaces a list that could
/// not be decoded, its stored value is copied aside to "<defaults file>.<key>-<time>.unreadable"
/// (a failed copy fails the save). Every write goes through the validator,
/// so only normalised data is stored; a failed validation or decoding writes nothing and posts
/// nothing. Used from one thread at a time.
///
/// Saving throws QuorvelConfigurationValidationError or HeaderParser::HeaderParserError for
/// invalid data, QuorvelSnapshotDecodingError for an import that is not a snapshot, and
/// QuorvelDefaultsError when the domain file cannot be written or a list cannot be encoded
/// (nothing is written then).
class QuorvelConfigurationRepository {
public:
    enum class ImportMode { replace, merge };
    /// Whether loading computes the default selection (an application scan) when none is stored.
    enum class SelectionDefault { computed, leftEmpty };

    QuorvelConfigurationRepository(std::shared_ptr<QuorvelDefaults> defaults,
                                   std::shared_ptr<QuorvelNotificationCenter> notificationCenter);
    QuorvelConfigurationRepository(const QuorvelConfigurationRepository&) = delete;
    QuorvelConfigurationRepository& operator=(const QuorvelConfigurationRepository&) = delete;

    /// The stored configuration as a snapshot, not normalised.
    QuorvelConfigurationSnapshot loadSnapshot() const;
    /// The same; with `leftEmpty` an unstored selection stays empty instead of being computed.
    /// `selectionStored`, when given, says whether a selection is stored.
    QuorvelConfigurationSnapshot loadSnapshot(SelectionDefault selectionDefault, bool* selectionStored = nullptr) const;
    /// The stored configuration with listen port 0.
    ProxyConfiguration loadConfiguration() const;

    /// Each returns the notification's outcome when `notify` is set, nothing otherwise.
    std::optional<QuorvelPostResult> saveConfiguration(const ProxyConfiguration& configuration, bool notify);
    std::optional<QuorvelPostResult> saveSnapshot(const QuorvelConfigurationSnapshot& snapshot, bool notify);
    /// Stores the default configuration; the selection is left unstored, so it is the default
    /// one (the installed browsers) as on a fresh install.
    std::optional<QuorvelPostResult> reset(bool notify);
    /// Decodes (every key required), merges in merge mode, normalises and stores. Imported CA
    /// files must exist and hold PEM certificates (QuorvelConfigurationValidationError otherwise).
    std::optional<QuorvelPostResult> importSnapshotData(std::string_view data, ImportMode mode, bool notify);

    /// The stored configuration, normalised, as pretty JSON with keys sorted at every level.
    std::string exportSnapshot() const;

    /// The copies of undecodable lists kept beside the defaults file, oldest first.
    std::vector<std::filesystem::path> unreadableCopies() const;

    /// Announces a change to every process observing the configuration.
    QuorvelPostResult postConfigurationChanged() const;

    /// Each section merged as its own entry says (configurationSections()): rule lists by id,
    /// the imported selection unless it is empty, optional settings where the import names them;
    /// version 1.
    static QuorvelConfigurationSnapshot merge(const QuorvelConfigurationSnapshot& current,
                                              const QuorvelConfigurationSnapshot& imported);

    const std::shared_ptr<QuorvelDefaults>& defaults() const { return defaults_; }
    const std::shared_ptr<QuorvelNotificationCenter>& notificationCenter() const { return notificationCenter_; }

private:
    /// `storeSelection` false removes the stored selection instead (the default applies).
    void saveNormalizedSnapshot(const QuorvelConfigurationSnapshot& snapshot, bool storeSelection = true);
    std::optional<QuorvelPostResult> announceIf(bool notify) const;

    std::shared_ptr<QuorvelDefaults> defaults_;
    std::shared_ptr<QuorvelNotificationCenter> notificationCenter_;
};

} // namespace quorvel
