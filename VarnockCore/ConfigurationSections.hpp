#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "VarnockCore/ProxyConfiguration.hpp"
#include "VarnockCore/QuorvelConfigurationSnapshot.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"

namespace quorvel {

/// What reading the stored domain needs beyond the stored values.
struct SectionLoadOptions {
    /// An unstored selection is computed (an application scan) instead of left empty.
    bool computeDefaultSelection = true;
};

/// One part of the stored configuration (a rule list or a setting) and everything the snapshot,
/// the validator, the merges and the repository do with it. The snapshot document and the
/// defaults domain use the same key.
///
/// A required section is always present in a snapshot document. An optional one is absent at
/// its default and when absent means the default (an import that leaves it out leaves it as it
/// is); only a value other than the default is written, except for sections marked
/// `writtenAtDefault`, which earlier versions wrote always (their stored files and exports keep
/// those bytes).
struct ConfigurationSection {
    std::string key;
    bool required = true;
    bool writtenAtDefault = false;

    /// Snapshot document: adds the key when the snapshot holds a value; reads the key's value
    /// (throws nlohmann's or the section's own errors).
    std::function<void(const QuorvelConfigurationSnapshot&, nlohmann::json&)> encode;
    std::function<void(const nlohmann::json&, QuorvelConfigurationSnapshot&)> decode;
    /// The engine's configuration: into a snapshot (optional sections only when not the
    /// default), back (the default where absent), and copied from one configuration to another.
    std::function<void(const ProxyConfiguration&, QuorvelConfigurationSnapshot&)> fromConfiguration;
    std::function<void(const QuorvelConfigurationSnapshot&, ProxyConfiguration&)> toConfiguration;
    std::function<void(const ProxyConfiguration& from, ProxyConfiguration& to)> copy;
    /// The configuration's value as JSON, default included: what the panel's three-way merge edits.
    std::function<nlohmann::json(const ProxyConfiguration&)> editable;
    /// Validator: `from`'s value normalised into `to`; throws the validator's errors.
    std::function<void(const QuorvelConfigurationSnapshot& from, QuorvelConfigurationSnapshot& to)> normalize;
    /// Import in merge mode.
    std::function<void(const QuorvelConfigurationSnapshot& current, const QuorvelConfigurationSnapshot& imported,
                       QuorvelConfigurationSnapshot& merged)>
        mergeImport;
    /// Defaults domain: the stored value read back (older forms converted, anything unreadable
    /// as the default); whether a stored value reads (an unreadable one is copied aside before
    /// it is replaced); the value to store (nothing: the key is removed). Encoding throws
    /// nlohmann's errors for text that is not UTF-8.
    std::function<void(const DefaultsDictionary&, const SectionLoadOptions&, QuorvelConfigurationSnapshot&)> load;
    std::function<bool(const DefaultsValue&)> storedIsReadable;
    std::function<std::optional<DefaultsValue>(const QuorvelConfigurationSnapshot&)> store;
    /// Keys of older versions that the first save removes.
    std::vector<std::string> olderKeys;
};

/// Every section, in the order of the snapshot's fields: the order in which they are decoded,
/// normalised (the first failure is reported) and stored.
const std::vector<ConfigurationSection>& configurationSections();

/// Copies every section's value from one configuration to another; the settings outside the
/// sections stay those of `to`.
void copyConfigurationSections(const ProxyConfiguration& from, ProxyConfiguration& to);

namespace sections {

/// How a section's value is kept in the defaults domain: as JSON data, or as the domain's own
/// string or Boolean value.
enum class Storage { jsonData, native };

/// The value stored under `key` as JSON data, decoded; nothing when absent or unreadable.
template <typename T>
std::optional<T> storedJSON(const DefaultsDictionary& values, const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    const auto* bytes = std::get_if<DefaultsData>(&found->second);
    if (!bytes) return std::nullopt;
    try {
        return nlohmann::json::parse(bytes->begin(), bytes->end()).template get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// What a kind's file says about its section. `Field` is the snapshot member's type: the value
/// itself for a required section, std::optional of it for an optional one.
template <typename T, typename Field>
struct SectionShape {
    const char* key;
    Field QuorvelConfigurationSnapshot::*member;
    /// The configuration's field, or (for a value kept deeper) the two accessors.
    T ProxyConfiguration::*field = nullptr;
    T (*get)(const ProxyConfiguration&) = nullptr;
    void (*set)(ProxyConfiguration&, T) = nullptr;
    /// Throws the validator's errors.
    T (*normalized)(const T&);
    Storage storage = Storage::jsonData;
    /// Replaces the plain read of the stored value (older forms, computed defaults).
    T (*load)(const DefaultsDictionary&, const SectionLoadOptions&) = nullptr;
    /// Import in merge mode; optional sections take the imported value when present.
    T (*mergeImport)(const T& current, const T& imported) = nullptr;
    bool writtenAtDefault = false;
    std::vector<std::string> olderKeys = {};
    /// A required section's key may be absent (newer kinds): it is then the default, and it is
    /// written and stored only when not the default.
    bool keyOptional = false;
};

/// Import in merge mode for lists of rules: an imported rule replaces the current one with its id
/// in place, or is appended.
template <typename T>
std::vector<T> mergedById(const std::vector<T>& current, const std::vector<T>& imported) {
    std::vector<T> merged = current;
    for (const auto& item : imported) {
        auto found = std::find_if(merged.begin(), merged.end(), [&](const T& c) { return c.id == item.id; });
        if (found != merged.end()) *found = item;
        else merged.push_back(item);
    }
    return merged;
}

/// The values the defaults domain holds as they are.
template <typename T>
constexpr bool nativelyStored = std::is_same_v<T, bool> || std::is_same_v<T, std::string>;

template <typename T>
using Required = SectionShape<T, T>;
template <typename T>
using Optional = SectionShape<T, std::optional<T>>;

template <typename T, typename Field>
ConfigurationSection make(SectionShape<T, Field> shape) {
    constexpr bool optional = !std::is_same_v<T, Field>;
    using json = nlohmann::json;
    const auto member = shape.member;
    std::function<T(const ProxyConfiguration&)> get = shape.get;
    std::function<void(ProxyConfiguration&, T)> set = shape.set;
    if (shape.field) {
        get = [field = shape.field](const ProxyConfiguration& configuration) { return configuration.*field; };
        set = [field = shape.field](ProxyConfiguration& configuration, T value) { configuration.*field = std::move(value); };
    }
    // The snapshot's value, the default where an optional section is absent.
    auto valueIn = [member](const QuorvelConfigurationSnapshot& snapshot) -> T {
        if constexpr (optional) return (snapshot.*member).value_or(T{});
        else return snapshot.*member;
    };
    // Sets the snapshot's value; an optional section stays absent at the default unless `keep`.
    auto assign = [member](QuorvelConfigurationSnapshot& snapshot, T value, bool keep) {
        if constexpr (optional) {
            if (keep || value != T{}) snapshot.*member = std::move(value);
            else snapshot.*member = std::nullopt;
        } else {
            (void)keep;
            snapshot.*member = std::move(value);
        }
    };
    auto present = [member](const QuorvelConfigurationSnapshot& snapshot) {
        if constexpr (optional) return (snapshot.*member).has_value();
        (void)member;
        (void)snapshot;
        return true;
    };
    const std::string key = shape.key;
    const bool keepDefault = shape.writtenAtDefault;
    const bool keyOptional = shape.keyOptional;

    ConfigurationSection section;
    section.key = key;
    section.required = !optional && !keyOptional;
    section.writtenAtDefault = keepDefault;
    section.olderKeys = shape.olderKeys;
    section.encode = [=](const QuorvelConfigurationSnapshot& snapshot, json& document) {
        if (!present(snapshot)) return;
        if (keyOptional && valueIn(snapshot) == T{}) return;
        document[key] = valueIn(snapshot);
    };
    section.decode = [=](const json& value, QuorvelConfigurationSnapshot& snapshot) {
        assign(snapshot, value.get<T>(), true);
    };
    section.fromConfiguration = [=](const ProxyConfiguration& configuration,
                                                     QuorvelConfigurationSnapshot& snapshot) {
        assign(snapshot, get(configuration), false);
    };
    section.toConfiguration = [=](const QuorvelConfigurationSnapshot& snapshot,
                                                   ProxyConfiguration& configuration) {
        set(configuration, valueIn(snapshot));
    };
    section.copy = [get, set](const ProxyConfiguration& from, ProxyConfiguration& to) {
        set(to, get(from));
    };
    section.editable = [get](const ProxyConfiguration& configuration) { return json(get(configuration)); };
    section.normalize = [=, normalized = shape.normalized](const QuorvelConfigurationSnapshot& from,
                                                         QuorvelConfigurationSnapshot& to) {
        if (present(from)) assign(to, normalized(valueIn(from)), keepDefault);
    };
    section.mergeImport = [=, merged = shape.mergeImport](const QuorvelConfigurationSnapshot& current,
                                                        const QuorvelConfigurationSnapshot& imported,
                                                        QuorvelConfigurationSnapshot& result) {
        if (merged) assign(result, merged(valueIn(current), valueIn(imported)), true);
        else result.*member = present(imported) ? imported.*member : current.*member;
    };
    const Storage storage = shape.storage;
    section.load = [=, load = shape.load](const DefaultsDictionary& values, const SectionLoadOptions& options,
                                        QuorvelConfigurationSnapshot& snapshot) {
        if (load) return assign(snapshot, load(values, options), keepDefault);
        std::optional<T> stored;
        if constexpr (nativelyStored<T>) {
            if (storage == Storage::native) {
                if (auto found = values.find(key); found != values.end())
                    if (const auto* value = std::get_if<T>(&found->second)) stored = *value;
                return assign(snapshot, stored.value_or(T{}), keepDefault);
            }
        }
        assign(snapshot, storedJSON<T>(values, key).value_or(T{}), keepDefault);
    };
    section.storedIsReadable = [=](const DefaultsValue& value) {
        if (storage == Storage::native) return true;
        return storedJSON<T>(DefaultsDictionary{{key, value}}, key).has_value();
    };
    section.store = [=](const QuorvelConfigurationSnapshot& snapshot) -> std::optional<DefaultsValue> {
        // One value returned on every path: GCC's -O1 (the sanitizer build) takes a moved
        // variant for uninitialised.
        std::optional<DefaultsValue> stored;
        const T value = valueIn(snapshot);
        if ((optional || keyOptional) && !keepDefault && value == T{}) return stored;
        const std::string text = json(value).dump();  // throws for text that is not UTF-8
        if constexpr (nativelyStored<T>)
            if (storage == Storage::native) stored.emplace(std::in_place_type<T>, value);
        if (!stored) stored.emplace(std::in_place_type<DefaultsData>, text.begin(), text.end());
        return stored;
    };
    return section;
}

/// A list of rules with ids, merged by id on import.
template <typename T>
ConfigurationSection ruleList(const char* key, std::vector<T> QuorvelConfigurationSnapshot::*member,
                              std::vector<T> ProxyConfiguration::*field,
                              std::vector<T> (*normalized)(const std::vector<T>&),
                              std::vector<T> (*load)(const DefaultsDictionary&, const SectionLoadOptions&) = nullptr) {
    return make(Required<std::vector<T>>{
        .key = key, .member = member, .field = field, .normalized = normalized, .load = load, .mergeImport = mergedById<T>});
}

/// An optional setting kept as JSON data.
template <typename T>
ConfigurationSection setting(const char* key, std::optional<T> QuorvelConfigurationSnapshot::*member,
                             T ProxyConfiguration::*field, T (*normalized)(const T&), bool writtenAtDefault = false) {
    return make(Optional<T>{
        .key = key, .member = member, .field = field, .normalized = normalized, .writtenAtDefault = writtenAtDefault});
}

} // namespace sections

} // namespace quorvel
