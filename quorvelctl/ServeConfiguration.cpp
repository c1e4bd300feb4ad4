#include "quorvelctl/ServeConfiguration.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace quorvel::ctl {

ProxyConfiguration defaultServeConfiguration() {
    ProxyConfiguration configuration;
    configuration.additionalHeaders.clear();
    configuration.sourceApps.clear();
    return configuration;
}

ProxyConfiguration loadServeConfiguration(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ServeConfigurationError("config_unreadable", "无法读取配置文件：" + path);
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& error) {
        throw ServeConfigurationError("invalid_configuration", std::string("配置文件不是有效的 JSON：") + error.what());
    }
    if (!json.is_object()) throw ServeConfigurationError("invalid_configuration", "配置文件需要是一个 JSON 对象。");

    ProxyConfiguration configuration = defaultServeConfiguration();
    if (auto version = json.find("schemaVersion"); version != json.end()) {
        if (!version->is_number_integer() || version->get<long long>() != 1)
            throw ServeConfigurationError("invalid_configuration",
                                          "不支持的配置 schemaVersion：" + version->dump() + "。");
    }
    for (const char* key : {"forwardRuleGroups", "headerRules", "corsRules", "mockRules"}) {
        auto list = json.find(key);
        if (list == json.end()) continue;
        if (!list->is_array())
            throw ServeConfigurationError("invalid_configuration", std::string(key) + " 需要是数组。");
        if (!list->empty())
            throw ServeConfigurationError("invalid_configuration", std::string(key) + " 暂不支持。");
    }
    if (auto apps = json.find("sourceApps"); apps != json.end()) {
        if (!apps->is_string()) throw ServeConfigurationError("invalid_configuration", "sourceApps 需要是字符串。");
        configuration.sourceApps = apps->get<std::string>();
    }
    return configuration;
}

} // namespace quorvel::ctl
