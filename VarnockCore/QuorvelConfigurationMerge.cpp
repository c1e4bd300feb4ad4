/*
 * Merges configuration edits three ways and provides a cross-process file lock around
 * read-modify-write. mergeConfigurationEdits turns each configuration into a JSON object of its
 * editable sections and merges those objects with mergeValue. It then decodes each section back
 * onto a copy of theirs. mergeValue recurses into objects, and it hands arrays whose elements all
 * carry string ids to mergeIdentifiedLists, which calls mergeValue again for each element.
 */
#include "VarnockCore/QuorvelConfigurationMerge.hpp"

#include <cerrno>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool isIdentifiedList(const json& value) {
    if (!value.is_array()) return false;
    for (const json& element : value)
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) return false;
    return true;
}

json mergeValue(const json& base, const json& mine, const json& theirs);

std::map<std::string, const json*> byId(const json& list) {
    std::map<std::string, const json*> index;
    // emplace keeps the first element for a repeated id, so later duplicates are not indexed.
    for (const json& element : list) index.emplace(element["id"].get<std::string>(), &element);
    return index;
}

json mergeIdentifiedLists(const json& base, const json& mine, const json& theirs) {
    const auto baseIds = byId(base);
    const auto mineIds = byId(mine);
    const auto theirIds = byId(theirs);
    json result = json::array();
    // The loop walks theirs first, so the result follows theirs' order; elements only mine holds
    // are appended after it.
    for (const json& their : theirs) {
        const std::string id = their["id"].get<std::string>();
        const auto inBase = baseIds.find(id);
        const auto inMine = mineIds.find(id);
        if (inMine == mineIds.end()) {
            if (inBase == baseIds.end()) result.push_back(their);  // theirs added it
            continue;                                                // mine deleted it
        }
        // An id that is missing from base but present on both sides merges against a null base, so
        // if the two values differ, mine wins.
        result.push_back(mergeValue(inBase == baseIds.end() ? json() : *inBase->second, *inMine->second, their));
    }
    for (const json& element : mine) {
        const std::string id = element["id"].get<std::string>();
        // Ids that theirs still holds were already handled in the first loop.
        if (theirIds.count(id)) continue;
        const auto inBase = baseIds.find(id);
        // Added by mine, or deleted by theirs while mine changed it.
        if (inBase == baseIds.end() || *inBase->second != element) result.push_back(element);
    }
    return result;
}

json mergeValue(const json& base, const json& mine, const json& theirs) {
    // If mine is unchanged, or both sides agree, take theirs. For example, base 1, mine 1, theirs
    // 2 gives 2, while base 1, mine 2, theirs 1 gives 2 through the next line.
    if (mine == base || mine == theirs) return theirs;
    if (theirs == base) return mine;
    // This applies only when all three values are objects. The merge starts from theirs and merges
    // in mine's keys, and a key missing on a side counts as null. So a key that mine removed stays
    // as theirs has it.
    if (mine.is_object() && theirs.is_object() && base.is_object()) {
        json result = theirs;
        for (const auto& [key, value] : mine.items())
            result[key] = mergeValue(base.value(key, json()), value, theirs.value(key, json()));
        return result;
    }
    if (isIdentifiedList(mine) && isIdentifiedList(theirs) && isIdentifiedList(base))
        return mergeIdentifiedLists(base, mine, theirs);
    // Both sides changed to different values that cannot be merged, so mine wins.
    return mine;
}

/// What the panel edits: every section's value, defaults included.
json editedPart(const ProxyConfiguration& configuration) {
    json part = json::object();
    for (const auto& section : configurationSections()) part[section.key] = section.editable(configuration);
    return part;
}

} // namespace

ProxyConfiguration mergeConfigurationEdits(const ProxyConfiguration& base, const ProxyConfiguration& mine,
                                           const ProxyConfiguration& theirs) {
    // All three inputs carry the same section keys, so merged holds every key and .at below finds
    // each one.
    const json merged = mergeValue(editedPart(base), editedPart(mine), editedPart(theirs));
    // Settings outside the sections stay those of theirs.
    ProxyConfiguration out = theirs;
    // One snapshot is shared by all sections: each decode fills its own part, and then
    // toConfiguration copies that part onto out.
    QuorvelConfigurationSnapshot snapshot;
    for (const auto& section : configurationSections()) {
        section.decode(merged.at(section.key), snapshot);
        section.toConfiguration(snapshot, out);
    }
    return out;
}

fs::path QuorvelConfigurationEditLock::lockFile(const fs::path& defaultsFile) {
    // The lock file sits beside the domain file and has the same name plus ".edit-lock".
    return defaultsFile.parent_path() / (defaultsFile.filename().string() + ".edit-lock");
}

QuorvelConfigurationEditLock::QuorvelConfigurationEditLock(const fs::path& defaultsFile) {
    const fs::path file = lockFile(defaultsFile);
    std::error_code ec;
    // Errors from creating the folder are ignored; a real failure shows up when open fails.
    fs::create_directories(file.parent_path(), ec);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw QuorvelDefaultsError("无法打开配置锁文件：" + file.string() + "（" + std::strerror(errno) + "）");
    // Blocks until the exclusive lock is granted and retries when a signal interrupts the wait. On
    // any other error it closes the descriptor itself before throwing, because the destructor does
    // not run when the constructor throws.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        throw QuorvelDefaultsError("无法锁定配置：" + file.string() + "（" + std::strerror(error) + "）");
    }
}

// Closing the descriptor releases the flock.
QuorvelConfigurationEditLock::~QuorvelConfigurationEditLock() { ::close(fd_); }

} // namespace quorvel
