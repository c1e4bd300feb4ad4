#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

/// One JSON scalar: text, signed 64-bit integer, boolean or null.
struct JSONValue {
    std::variant<std::string, int64_t, bool, std::nullptr_t> value = nullptr;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(value); }
    bool operator==(const JSONValue&) const = default;
};

/// Reads text, then integer, then boolean; anything else (fractions, arrays, objects) is null.
void from_json(const nlohmann::json& j, JSONValue& v);
void to_json(nlohmann::json& j, const JSONValue& v);

/// One argument of a command.
struct Argument {
    std::string name;
    std::string flag;
    std::string type;
    /// True when the command writes the file this path names.
    std::optional<bool> writes;
    std::optional<bool> required;
    std::optional<std::vector<std::string>> values;
    std::optional<std::string> validation;
    /// How usage lines write the value when the type's own word would mislead ("FOLDER").
    std::optional<std::string> placeholder;
    /// May be given more than once; the values are kept in order (Invocation::all).
    std::optional<bool> repeatable;
    std::optional<int64_t> min;
    std::optional<int64_t> max;
    /// Absent when the key is missing or holds JSON null.
    std::optional<JSONValue> defaultValue;

    bool operator==(const Argument&) const = default;
};

void from_json(const nlohmann::json& j, Argument& a);
void to_json(nlohmann::json& j, const Argument& a);

/// One command of the tool.
struct Command {
    std::string id;
    std::vector<std::string> argv;
    std::string description;
    std::vector<Argument> arguments;
    std::vector<std::string> examples;

    bool operator==(const Command&) const = default;
};

void from_json(const nlohmann::json& j, Command& c);
void to_json(nlohmann::json& j, const Command& c);

/// The command manifest: which commands exist and how they are called.
struct QuorvelCommandManifest {
    int64_t schemaVersion = 1;
    std::string tool;
    std::string appBundleIdentifier;
    std::string defaultOutput;
    std::vector<std::string> capabilities;
    std::vector<Command> commands;

    /// The first command with exactly this id, or null.
    const Command* command(const std::string& id) const;

    bool operator==(const QuorvelCommandManifest&) const = default;
};

/// Every key is required; a missing key or wrong type throws nlohmann::json::exception.
void from_json(const nlohmann::json& j, QuorvelCommandManifest& m);
void to_json(nlohmann::json& j, const QuorvelCommandManifest& m);

} // namespace quorvel
