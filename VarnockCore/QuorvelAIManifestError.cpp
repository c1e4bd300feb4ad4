/*
 * Builds each error kind with its payload and a user-facing message that embeds the same payload,
 * so what() and payload() always name the same item.
 */
#include "VarnockCore/QuorvelAIManifestError.hpp"

namespace quorvel {

QuorvelAIManifestError QuorvelAIManifestError::resourceNotFound(const std::string& fileName) {
    return {Kind::resourceNotFound, fileName, "未找到 Agent 资源：" + fileName + "。"};
}

QuorvelAIManifestError QuorvelAIManifestError::commandNotFound(const std::string& commandId) {
    return {Kind::commandNotFound, commandId, "未找到命令 schema：" + commandId + "。"};
}

QuorvelAIManifestError QuorvelAIManifestError::workspaceNotFound(const std::string& path) {
    return {Kind::workspaceNotFound, path, "workspace 不存在或不是目录：" + path + "。"};
}

QuorvelAIManifestError QuorvelAIManifestError::skillExists(const std::string& filePath) {
    // This message also points the user at the --force option.
    return {Kind::skillExists, filePath, "Skill 已存在：" + filePath + "。使用 --force 覆盖。"};
}

} // namespace quorvel
