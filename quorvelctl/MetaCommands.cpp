// manifest, schema, examples, skill show, skill install: the agent resources.
#include "quorvelctl/Commands.hpp"

#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelAISkillTemplate.hpp"
#include "VarnockCore/QuorvelCommandSchema.hpp"

namespace quorvel::ctl {

namespace {
// Parses an embedded resource without exceptions and turns bad JSON into an invalid_json command
// error naming the file.
nlohmann::json parsedResource(const std::string& bytes, const std::string& file) {
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded()) throw CommandError("invalid_json", "agent resource " + file + " is not valid JSON", {{"file", file}});
    return json;
}
} // namespace

// Handlers are stored by command id; each returns parsed data, and only skill.install adds a
// message.
void registerMetaCommands(HandlerTable& table) {
    table["manifest"] = [](const Invocation&) {
        return CommandOutcome{parsedResource(QuorvelAIManifest::manifestData(), "command-manifest.json"), {}};
    };
    table["schema"] = [](const Invocation& inv) {
        // With a commandId the schema of that one command is returned, otherwise the schema of the
        // whole manifest.
        if (auto id = inv.optional("commandId"))
            return CommandOutcome{parsedResource(QuorvelCommandSchema::data(*id), "command-manifest.json"), {}};
        return CommandOutcome{parsedResource(QuorvelAIManifest::schemaData(), "manifest.schema.json"), {}};
    };
    table["examples"] = [](const Invocation&) {
        return CommandOutcome{parsedResource(QuorvelAIManifest::examplesData(), "examples.json"), {}};
    };
    table["skill.show"] = [](const Invocation&) {
        return CommandOutcome{{{"markdown", QuorvelAISkillTemplate::markdown()}}, {}};
    };
    table["skill.install"] = [](const Invocation& inv) {
        // installSkill fills backup only when it kept a copy of a replaced file; otherwise it
        // stays empty and the data reports backup as null.
        std::filesystem::path backup;
        auto path = QuorvelAIManifest::installSkill(inv.string("workspace"), inv.flag("force"), inv.flag("backup"), &backup);
        nlohmann::json data = {{"path", path.string()}, {"backup", backup.empty() ? nlohmann::json(nullptr) : nlohmann::json(backup.string())}};
        // The message names the written path and adds the backup path when there is one.
        std::string message = "Skill 已写入：" + path.string() + "。";
        if (!backup.empty()) message += "原文件已保留为：" + backup.string() + "。";
        return CommandOutcome{std::move(data), message};
    };
}

} // namespace quorvel::ctl
