#pragma once

// Which installed application (desktop entry) a running process belongs to.

#include <map>
#include <string>
#include <vector>

#include "VarnockCore/DesktopEntries.hpp"
#include "Varnock/Host/SocketOwnerLookup.hpp"

namespace quorvel {

/// Looks running processes up among desktop entries. An entry matches a process when the
/// process is its Flatpak sandbox, when the process's executable is the entry's program (by
/// real path, then by file name), or when the executable sits in the same application folder
/// as the program's real path (browsers whose launcher script starts a differently named
/// binary beside it, e.g. /opt/google/chrome/google-chrome starting …/chrome).
class DesktopAppIndex {
public:
    DesktopAppIndex() = default;
    /// `searchPath` resolves programs named without a folder (default: $PATH).
    explicit DesktopAppIndex(const std::vector<DesktopEntry>& entries, std::string searchPath = {});

    /// The matching entry, or null.
    const DesktopEntry* entryFor(const ProcessIdentity& process) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<DesktopEntry> entries_;
    std::map<std::string, std::size_t> byPath_;
    std::map<std::string, std::size_t> byFileName_;
    std::map<std::string, std::size_t> byFlatpakId_;
    /// Folder -> entry; -1 when two entries share the folder (no unique answer).
    std::map<std::string, long> byFolder_;
};

} // namespace quorvel
