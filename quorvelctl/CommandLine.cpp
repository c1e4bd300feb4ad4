/*
 * Turns argument words into an Invocation by matching them against the command manifest compiled
 * into the tool. parseCommandLine picks the command whose argv is the longest prefix of the words.
 * It then walks the remaining words, telling --flag options from positionals, checking each value
 * against its declared type, range and allowed values, and storing every value as text. Repeatable
 * arguments accumulate as newline-joined text that Invocation::all splits apart again. Defaults
 * are filled in only after all words are read, so given holds just what was typed, while the
 * accessors read values back as text, flags, integers or lists.
 */
#include "quorvelctl/CommandLine.hpp"

#include <algorithm>
#include <charconv>

namespace quorvel::ctl {

const nlohmann::json& builtInManifestJSON() {
    // nlohmann's parse throws a parse error here on first use if the embedded text is not JSON.
    static const nlohmann::json json = nlohmann::json::parse(embeddedCommandManifest);
    return json;
}

const QuorvelCommandManifest& builtInManifest() {
    // Decoded once from the cached JSON, so both views come from the same bytes.
    static const QuorvelCommandManifest manifest = builtInManifestJSON().get<QuorvelCommandManifest>();
    return manifest;
}

// True both for given values and for defaults filled in by the parser; isGiven covers only the
// former.
bool Invocation::has(const std::string& name) const { return values.count(name) != 0; }

bool Invocation::isGiven(const std::string& name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
}

// A missing name reads as empty text, which flag reads as false and integer reads as 0.
std::string Invocation::string(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

std::optional<std::string> Invocation::optional(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// Booleans are stored as the text true or false, so any other value, including a missing one, is
// false.
bool Invocation::flag(const std::string& name) const { return string(name) == "true"; }

int64_t Invocation::integer(const std::string& name) const {
    // Values were checked when parsed; a default that is not a number reads as 0.
    return parseStrictInteger(string(name)).value_or(0);
}

std::vector<std::string> Invocation::all(const std::string& name) const {
    std::vector<std::string> result;
    auto it = values.find(name);
    // Requiring isGiven means that a default on its own yields an empty list.
    if (it == values.end() || !isGiven(name)) return result;
    size_t start = 0;
    for (;;) {
        const size_t end = it->second.find('\n', start);
        // A stored a\nb gives {a, b}. After the last newline, substr with npos takes the rest of
        // the text, and an empty tail becomes an empty element.
        result.push_back(it->second.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return result;
        start = end + 1;
    }
}

std::optional<int64_t> parseStrictInteger(std::string_view text) {
    // The digit check rejects signs and spaces; from_chars alone would accept a leading minus.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits beyond int64, such as 9223372036854775808, make from_chars report
    // result_out_of_range, so nothing is returned.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool takePrettyFlag(std::vector<std::string>& arguments) {
    // Words after "--" are values, even when they read "--pretty".
    auto optionsEnd = std::find(arguments.begin(), arguments.end(), std::string("--"));
    // remove keeps the other words in order within the range before --, and erase closes the gap;
    // -- and everything after it stay as they were. For example, {a, --pretty, --, --pretty}
    // becomes {a, --, --pretty}.
    auto end = std::remove(arguments.begin(), optionsEnd, std::string("--pretty"));
    // Several --pretty words count the same as one.
    bool found = end != optionsEnd;
    arguments.erase(end, optionsEnd);
    return found;
}

bool isUUIDText(const std::string& text) {
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 layout, and every other
    // position must be a hex digit of either case.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

namespace {

// An argument whose declared flag does not start with - is positional, and positionals are filled
// in declaration order.
bool isPositional(const Argument& a) { return a.flag.rfind("-", 0) != 0; }

// Joins at most count words with spaces; a count larger than the vector is clamped.
std::string joined(const std::vector<std::string>& words, size_t count) {
    std::string out;
    for (size_t i = 0; i < count && i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// Defaults of any other JSON type become empty text.
std::string defaultText(const JSONValue& v) {
    if (auto s = std::get_if<std::string>(&v.value)) return *s;
    if (auto i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
    if (auto b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
    return {};
}

// Throws UsageError with the command id, flag and value in its details; returns normally when the
// value fits.
void checkValue(const Command& command, const Argument& a, const std::string& value) {
    std::map<std::string, std::string> details{{"command", command.id}, {"argument", a.flag}, {"value", value}};
    if (a.type == "integer") {
        auto parsed = parseStrictInteger(value);
        if (!parsed) throw UsageError(a.flag + " needs a whole number written with digits only, got \"" + value + "\"", details);
        int64_t n = *parsed;
        // Each bound is checked only when it is declared, and the message fills a missing bound
        // with the int64 limit.
        if ((a.min && n < *a.min) || (a.max && n > *a.max))
            throw UsageError(a.flag + " must be between " + std::to_string(a.min.value_or(INT64_MIN)) + " and " +
                                 std::to_string(a.max.value_or(INT64_MAX)) + ", got " + value,
                             details);
    } else if (a.type == "uuid") {
        if (!isUUIDText(value)) throw UsageError(a.flag + " needs a UUID such as 0F8E3C1A-6A0B-4C59-9B59-1D1C2B3A4F5E, got \"" + value + "\"", details);
    } else if (a.type == "boolean") {
        if (value != "true" && value != "false") throw UsageError(a.flag + " takes true or false, got \"" + value + "\"", details);
    }
    // The allowed-value list is checked after the type check and applies to arguments of any type.
    if (a.values && std::find(a.values->begin(), a.values->end(), value) == a.values->end()) {
        std::string allowed;
        for (const auto& v : *a.values) allowed += (allowed.empty() ? "" : ", ") + v;
        throw UsageError(a.flag + " must be one of " + allowed + ", got \"" + value + "\"", details);
    }
}

} // namespace

// arguments is taken by value because --pretty is removed from this copy.
Invocation parseCommandLine(const QuorvelCommandManifest& manifest, std::vector<std::string> arguments) {
    Invocation inv;
    inv.pretty = takePrettyFlag(arguments);

    // The command whose argv is the longest prefix of the arguments.
    for (const auto& c : manifest.commands) {
        // Commands with an empty argv are skipped, so they can never be chosen.
        if (c.argv.size() > arguments.size() || c.argv.empty()) continue;
        if (!std::equal(c.argv.begin(), c.argv.end(), arguments.begin())) continue;
        // The longest matching argv wins; between equal lengths, the first in manifest order is
        // kept.
        if (!inv.command || c.argv.size() > inv.command->argv.size()) inv.command = &c;
    }
    if (!inv.command) {
        if (arguments.empty()) throw UsageError("usage: quorvelctl <command> [arguments]; `quorvelctl manifest` lists the commands");
        // Name the commands that share the first word, so a typo in the verb is easy to fix.
        std::string family;
        // Lists every command that shares the first typed word, so a mistyped verb is shown next
        // to the real ones.
        for (const auto& c : manifest.commands)
            if (c.argv.front() == arguments.front()) family += (family.empty() ? "" : ", ") + joined(c.argv, c.argv.size());
        // Echoes at most three typed words; for example, rule ad x y shows as rule ad x.
        std::string typed = joined(arguments, std::min<size_t>(arguments.size(), 3));
        if (family.empty()) throw UsageError("unknown command: " + arguments.front(), {{"command", arguments.front()}});
        throw UsageError("unknown command: " + typed + " (expected one of: " + family + ")", {{"command", typed}});
    }
    const Command& command = *inv.command;

    std::vector<const Argument*> positionals;
    for (const auto& a : command.arguments)
        if (isPositional(a)) positionals.push_back(&a);
    size_t nextPositional = 0;
    // After a bare --, every word is positional, even one that starts with --.
    bool optionsEnded = false;

    // Every value, whether from an option or a positional, is type-checked before it is stored.
    auto assign = [&](const Argument& a, const std::string& value) {
        checkValue(command, a, value);
        if (inv.isGiven(a.name)) {
            if (!a.repeatable.value_or(false))
                throw UsageError(a.flag + " is given twice", {{"command", command.id}, {"argument", a.flag}});
            // Repeated values travel as lines; a value of its own holding a line break is refused.
            if (value.find('\n') != std::string::npos)
                throw UsageError(a.flag + " takes one line per value", {{"command", command.id}, {"argument", a.flag}});
            // For example, --tag a --tag b stores a\nb, which Invocation::all splits back into {a,
            // b}.
            inv.values[a.name] += "\n" + value;
            return;
        }
        // The first value of a repeatable argument is also refused if it holds a newline, since
        // all would later split it into several values.
        if (a.repeatable.value_or(false) && value.find('\n') != std::string::npos)
            throw UsageError(a.flag + " takes one line per value", {{"command", command.id}, {"argument", a.flag}});
        inv.values[a.name] = value;
        // given records only first assignments, so each name appears there at most once.
        inv.given.push_back(a.name);
    };

    for (size_t i = command.argv.size(); i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // Only words longer than two characters that start with -- are options; single-dash words
        // such as -x are taken as positionals.
        if (!optionsEnded && word.size() > 2 && word.rfind("--", 0) == 0) {
            std::string flag = word;
            std::optional<std::string> inlineValue;
            // Splits at the first =, so the value may contain further = signs.
            if (auto eq = word.find('='); eq != std::string::npos) {
                flag = word.substr(0, eq);
                inlineValue = word.substr(eq + 1);
            }
            const Argument* found = nullptr;
            for (const auto& a : command.arguments)
                if (a.flag == flag) found = &a;
            if (!found)
                throw UsageError("unknown option " + flag + " for " + joined(command.argv, command.argv.size()),
                                 {{"command", command.id}, {"argument", flag}});
            // A boolean never takes the next word as its value: bare --flag means true, and only
            // --flag=false sets it false.
            if (found->type == "boolean") {
                assign(*found, inlineValue.value_or("true"));
            } else if (inlineValue) {
                assign(*found, *inlineValue);
            } else {
                // A value-taking option that is the last word has no value to take.
                if (i + 1 >= arguments.size())
                    throw UsageError(flag + " needs a value", {{"command", command.id}, {"argument", flag}});
                // The next word is taken as the value even if it starts with --.
                assign(*found, arguments[++i]);
            }
            continue;
        }
        // Once every positional is filled, any further bare word is an error.
        if (nextPositional >= positionals.size())
            throw UsageError("unexpected argument \"" + word + "\" for " + joined(command.argv, command.argv.size()),
                             {{"command", command.id}, {"value", word}});
        assign(*positionals[nextPositional++], word);
    }

    // Runs after all words are read, so defaults never count as given and the required check sees
    // the final state.
    for (const auto& a : command.arguments) {
        if (inv.has(a.name)) continue;
        if (a.required.value_or(false))
            throw UsageError("missing required argument " + a.flag + " for " + joined(command.argv, command.argv.size()),
                             {{"command", command.id}, {"argument", a.flag}});
        // Defaults go into values but not into given, which keeps isGiven and all blind to them.
        if (a.defaultValue) inv.values[a.name] = defaultText(*a.defaultValue);
    }
    return inv;
}

// Quotes group words and may sit in the middle of a word; for example, a'b c'd gives the single
// word ab cd.
std::vector<std::string> splitExampleLine(const std::string& line) {
    std::vector<std::string> words;
    std::string current;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside single quotes every character is literal. Inside double quotes, a backslash takes
        // the next character as it is.
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else if (quote == '"' && c == '\\' && i + 1 < line.size()) {
                current += line[++i];
            } else {
                current += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            current += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(current);
            current.clear();
            inWord = false;
        } else {
            current += c;
            inWord = true;
        }
    }
    // A quote left open is closed at the end of the line, so 'abc gives abc.
    if (inWord) words.push_back(current);
    return words;
}

} // namespace quorvel::ctl
