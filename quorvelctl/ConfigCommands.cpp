// config export | import | reset | validate: the whole configuration as a snapshot.
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/ConfigurationEditor.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "VarnockCore/QuorvelConfigurationValidator.hpp"

namespace quorvel::ctl {

namespace {

using nlohmann::json;

// Parses the repository's own export back into JSON, so import and reset report what the store
// holds after the write rather than the input they were given.
json storedSnapshot(const QuorvelConfigurationRepository& repository) { return json::parse(repository.exportSnapshot()); }

CommandOutcome exportCommand(const Invocation& inv) {
    ConfigurationEditor editor;
    std::string exported;
    try {
        // Export failures go through the shared mapping, so a storage failure is reported as
        // storage_failed and never as success.
        exported = editor.repository().exportSnapshot();
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
    // With --output the snapshot goes to a 0600 file, and the data reports only the path and the
    // byte count. Without it, the parsed snapshot itself is the data.
    if (auto output = inv.optional("output")) {
        writePrivateFile(*output, exported);
        return {json{{"path", *output}, {"bytes", exported.size()}}, std::nullopt};
    }
    return {json::parse(exported), std::nullopt};
}

CommandOutcome importCommand(const Invocation& inv) {
    const std::string data = readInputFile(inv.string("file"), "read_failed");
    // Any mode other than exactly "merge" falls back to replace.
    const auto mode = inv.string("mode") == "merge" ? QuorvelConfigurationRepository::ImportMode::merge
                                                     : QuorvelConfigurationRepository::ImportMode::replace;
    ConfigurationEditor editor;
    auto note = editor.write([&](QuorvelConfigurationRepository& r) { return r.importSnapshotData(data, mode, true); });
    return {storedSnapshot(editor.repository()), note};
}

CommandOutcome resetCommand(const Invocation&) {
    ConfigurationEditor editor;
    auto note = editor.write([](QuorvelConfigurationRepository& r) { return r.reset(true); });
    return {storedSnapshot(editor.repository()), note};
}

CommandOutcome validateCommand(const Invocation& inv) {
    const std::string data = readInputFile(inv.string("file"), "read_failed");
    try {
        // Only checks the file: it is decoded and normalised, and the normalised form is returned.
        // No editor or lock is created, and nothing is stored.
        return {json(QuorvelConfigurationValidator::normalizedSnapshot(decodeSnapshot(data))), std::nullopt};
    } catch (...) {
        rethrowAsCommandError(std::current_exception());
    }
}

} // namespace

void registerConfigCommands(HandlerTable& t) {
    t["config.export"] = exportCommand;
    t["config.import"] = importCommand;
    t["config.reset"] = resetCommand;
    t["config.validate"] = validateCommand;
}

} // namespace quorvel::ctl
