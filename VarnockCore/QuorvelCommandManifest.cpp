/*
 * Converts the command manifest types to and from JSON through nlohmann's get and assignment.
 * Decoding goes from the top down: the manifest reads its required keys, each command reads its
 * keys, and each argument reads its required name, flag and type plus optional fields. For
 * optional fields, a missing key and JSON null both mean absent. Encoding writes optional fields
 * only when they are set, so absent values stay absent after a round trip. Scalar defaults go
 * through JSONValue, which keeps only text, signed 64-bit integers, booleans and null.
 */
#include "VarnockCore/QuorvelCommandManifest.hpp"

#include <cmath>
#include <limits>

namespace quorvel {

void from_json(const nlohmann::json& j, JSONValue& v) {
    if (j.is_string()) {
        v.value = j.get<std::string>();
    } else if (j.is_number_integer()) {
        // Unsigned values above INT64_MAX, such as 18446744073709551615, cannot fit in int64_t, so
        // they become null instead of wrapping.
        if (j.is_number_unsigned() && j.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            v.value = nullptr;
        else
            v.value = j.get<int64_t>();
    } else if (j.is_number_float()) {
        // An integral float such as 3.0 still decodes as an integer; a fraction does not.
        double d = j.get<double>();
        // The bounds are -2^63 inclusive and 2^63 exclusive, the int64_t range written as doubles.
        // For example, 3.0 becomes 3, while 2.5, NaN and 1e19 become null.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            v.value = static_cast<int64_t>(d);
        else
            v.value = nullptr;
    } else if (j.is_boolean()) {
        v.value = j.get<bool>();
    } else {
        // Arrays, objects and JSON null all end here and become null.
        v.value = nullptr;
    }
}

void to_json(nlohmann::json& j, const JSONValue& v) {
    // Assigns whichever alternative is held; a held nullptr_t becomes JSON null.
    std::visit([&](const auto& x) { j = x; }, v.value);
}

namespace {
template <typename T>
void readOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    // A missing key and an explicit null are handled the same way, and either one clears any
    // earlier value in out.
    if (it == j.end() || it->is_null()) {
        out.reset();
        return;
    }
    out = it->get<T>();
}
template <typename T>
void writeOptional(nlohmann::json& j, const char* key, const std::optional<T>& v) {
    // An unset optional writes no key at all, never an explicit null.
    if (v) j[key] = *v;
}
} // namespace

void from_json(const nlohmann::json& j, Argument& a) {
    j.at("name").get_to(a.name);
    j.at("flag").get_to(a.flag);
    j.at("type").get_to(a.type);
    readOptional(j, "writes", a.writes);
    readOptional(j, "required", a.required);
    readOptional(j, "values", a.values);
    readOptional(j, "validation", a.validation);
    readOptional(j, "placeholder", a.placeholder);
    readOptional(j, "repeatable", a.repeatable);
    readOptional(j, "min", a.min);
    readOptional(j, "max", a.max);
    // The JSON key "default" is a C++ keyword, so the field is named defaultValue.
    readOptional(j, "default", a.defaultValue);
}

void to_json(nlohmann::json& j, const Argument& a) {
    j = nlohmann::json::object();
    j["name"] = a.name;
    j["flag"] = a.flag;
    j["type"] = a.type;
    writeOptional(j, "writes", a.writes);
    writeOptional(j, "required", a.required);
    writeOptional(j, "values", a.values);
    writeOptional(j, "validation", a.validation);
    writeOptional(j, "placeholder", a.placeholder);
    writeOptional(j, "repeatable", a.repeatable);
    writeOptional(j, "min", a.min);
    writeOptional(j, "max", a.max);
    writeOptional(j, "default", a.defaultValue);
}

void from_json(const nlohmann::json& j, Command& c) {
    j.at("id").get_to(c.id);
    j.at("argv").get_to(c.argv);
    j.at("description").get_to(c.description);
    j.at("arguments").get_to(c.arguments);
    j.at("examples").get_to(c.examples);
}

void to_json(nlohmann::json& j, const Command& c) {
    j = nlohmann::json{{"id", c.id},
                       {"argv", c.argv},
                       {"description", c.description},
                       {"arguments", c.arguments},
                       {"examples", c.examples}};
}

void from_json(const nlohmann::json& j, QuorvelCommandManifest& m) {
    j.at("schemaVersion").get_to(m.schemaVersion);
    j.at("tool").get_to(m.tool);
    j.at("appBundleIdentifier").get_to(m.appBundleIdentifier);
    j.at("defaultOutput").get_to(m.defaultOutput);
    j.at("capabilities").get_to(m.capabilities);
    j.at("commands").get_to(m.commands);
}

void to_json(nlohmann::json& j, const QuorvelCommandManifest& m) {
    j = nlohmann::json{{"schemaVersion", m.schemaVersion},
                       {"tool", m.tool},
                       {"appBundleIdentifier", m.appBundleIdentifier},
                       {"defaultOutput", m.defaultOutput},
                       {"capabilities", m.capabilities},
                       {"commands", m.commands}};
}

const Command* QuorvelCommandManifest::command(const std::string& id) const {
    // Scans in stored order, so when ids repeat the earliest command wins. The pointer stays valid
    // only while commands is not modified.
    for (const auto& c : commands)
        if (c.id == id) return &c;
    return nullptr;
}

} // namespace quorvel
