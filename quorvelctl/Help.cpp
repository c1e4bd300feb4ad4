#include "quorvelctl/Help.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace quorvel::ctl {

namespace {

bool isOption(const Argument& a) { return a.flag.rfind("--", 0) == 0; }

std::string joinedWords(const std::vector<std::string>& words, const std::string& separator = " ") {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
    return out;
}

/// The placeholder a value is written as in usage lines.
std::string placeholder(const Argument& a) {
    if (a.placeholder) return *a.placeholder;
    if (a.values) return joinedWords(*a.values, "|");
    if (a.type == "integer") return "N";
    if (a.type == "path") return "FILE";
    if (a.type == "uuid") return "ID";
    if (a.type == "url") return "URL";
    return "TEXT";
}

/// How the argument is typed: "--match TEXT", "--disabled", or the positional's own name.
std::string synopsis(const Argument& a) {
    if (!isOption(a)) return a.flag;
    if (a.type == "boolean") return a.flag;
    return a.flag + " " + placeholder(a);
}

std::string defaultText(const JSONValue& v) {
    if (auto s = std::get_if<std::string>(&v.value)) return "\"" + *s + "\"";
    if (auto i = std::get_if<int64_t>(&v.value)) return std::to_string(*i);
    if (auto b = std::get_if<bool>(&v.value)) return *b ? "true" : "false";
    return "none";
}

/// "required; integer 100-599; default 200. <validation>"
std::string argumentFacts(const Argument& a) {
    std::vector<std::string> facts;
    if (a.required.value_or(false)) facts.push_back("required");
    std::string type = a.type;
    if (a.min || a.max)
        type += " " + (a.min ? std::to_string(*a.min) : std::string()) + "-" + (a.max ? std::to_string(*a.max) : std::string());
    if (a.values) type += " (one of " + joinedWords(*a.values, ", ") + ")";
    facts.push_back(type);
    if (a.defaultValue && !(a.type == "boolean" && a.defaultValue->value == JSONValue{false}.value))
        facts.push_back("default " + defaultText(*a.defaultValue));
    std::string text = joinedWords(facts, "; ");
    if (a.validation) text += ". " + *a.validation;
    return text;
}

/// Greedy word wrap at `width` columns (bytes), every line indented.
std::string wrapped(const std::string& text, size_t indent, size_t width = 78) {
    std::istringstream words(text);
    std::string out, line, word;
    const std::string pad(indent, ' ');
    while (words >> word) {
        if (!line.empty() && pad.size() + line.size() + 1 + word.size() > width) {
            out += pad + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) out += pad + line + "\n";
    return out;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// Every command's argv prefixes with the words that may follow them, keyed "quorvelctl w1 w2".
struct CompletionTree {
    std::map<std::string, std::vector<std::string>> next;  // prefix -> following words, in manifest order
    std::map<std::string, const Command*> commands;        // full path -> command
};

CompletionTree completionTree(const QuorvelCommandManifest& manifest) {
    CompletionTree tree;
    for (const auto& c : manifest.commands) {
        std::string path = "quorvelctl";
        for (const auto& w : c.argv) {
            auto& following = tree.next[path];
            if (std::find(following.begin(), following.end(), w) == following.end()) following.push_back(w);
            path += " " + w;
        }
        tree.commands[path] = &c;
    }
    tree.next["quorvelctl"].push_back("help");
    return tree;
}

std::vector<std::string> optionFlags(const Command& c) {
    std::vector<std::string> flags;
    for (const auto& a : c.arguments)
        if (isOption(a)) flags.push_back(a.flag);
    return flags;
}

bool takesFiles(const Command& c) {
    return std::any_of(c.arguments.begin(), c.arguments.end(), [](const Argument& a) { return !isOption(a) && a.type == "path"; });
}

/// The description of a word that follows a prefix: the command's summary, or the noun's.
std::string wordDescription(const CompletionTree& tree, const std::string& path) {
    if (auto found = tree.commands.find(path); found != tree.commands.end()) return summary(*found->second);
    return path.substr(std::string("quorvelctl ").size()) + " commands";
}

std::string roffEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out = "\\&" + out;
    return out;
}

std::string markdownCell(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

} // namespace

std::string summary(const Command& command) {
    const std::string& d = command.description;
    size_t end = d.find(". ");
    std::string first = end == std::string::npos ? d : d.substr(0, end + 1);
    if (first.size() > 100) {
        size_t cut = first.rfind(' ', 97);
        first = first.substr(0, cut == std::string::npos ? 97 : cut) + "...";
    }
    return first;
}

std::string usageLine(const Command& command) {
    std::string line = "quorvelctl " + joinedWords(command.argv);
    for (const auto& a : command.arguments) {
        std::string part = synopsis(a);
        line += " " + (a.required.value_or(false) ? part : "[" + part + "]");
    }
    return line;
}

std::vector<const Command*> commandsStartingWith(const QuorvelCommandManifest& manifest,
                                                 const std::vector<std::string>& words) {
    std::vector<const Command*> found;
    for (const auto& c : manifest.commands)
        if (c.argv.size() >= words.size() && std::equal(words.begin(), words.end(), c.argv.begin())) found.push_back(&c);
    return found;
}

std::string overviewHelp(const QuorvelCommandManifest& manifest) {
    std::string out = "quorvelctl: configure the Quorvel debugging proxy and run it headless.\n\n"
                      "Usage: quorvelctl COMMAND [ARGUMENTS] [--pretty]\n"
                      "       quorvelctl help COMMAND      options and examples of one command\n"
                      "       quorvelctl COMMAND --help    the same\n"
                      "       quorvelctl --version\n\n"
                      "Commands:\n";
    size_t width = 0;
    for (const auto& c : manifest.commands) width = std::max(width, joinedWords(c.argv).size());
    for (const auto& c : manifest.commands) {
        std::string name = joinedWords(c.argv);
        // One line each, within 80 columns.
        std::string line = summary(c);
        const size_t room = width + 4 < 80 ? 80 - (width + 4) : 20;
        if (line.size() > room) {
            size_t cut = line.rfind(' ', room - 3);
            line = line.substr(0, cut == std::string::npos ? room - 3 : cut) + "...";
        }
        out += "  " + name + std::string(width + 2 - name.size(), ' ') + line + "\n";
    }
    out += "\nEvery command prints one JSON document on standard output:\n"
           "  {\"ok\":true,\"data\":...} or {\"ok\":false,\"error\":{\"code\",\"message\",\"details\"}}\n"
           "Exit status: 0 success, 1 reported error, 2 usage error.\n"
           "Programs and agents read the commands as JSON: quorvelctl manifest,\n"
           "quorvelctl schema COMMAND_ID.\n";
    return out;
}

std::string commandHelp(const Command& command) {
    std::string out = "Usage: " + usageLine(command) + "\n\n" + wrapped(command.description, 0);
    if (!command.arguments.empty()) {
        out += "\nArguments:\n";
        for (const auto& a : command.arguments) {
            out += "  " + synopsis(a) + "\n" + wrapped(argumentFacts(a), 6);
        }
    }
    out += "\nGlobal options:\n  --pretty\n      indent the JSON output with keys sorted\n  --help\n      show this help\n";
    out += "\nExamples:\n";
    for (const auto& e : command.examples) out += "  " + e + "\n";
    return out;
}

std::string manPage(const nlohmann::json& manifestJSON, const std::string& version) {
    const auto manifest = manifestJSON.get<QuorvelCommandManifest>();
    std::string out;
    out += ".\\\" Generated from the command manifest; do not edit.\n";
    out += ".TH QUORVELCTL 1 \"\" \"quorvelctl " + roffEscaped(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\nquorvelctl \\- configure the Quorvel debugging proxy and run it headless\n";
    out += ".SH SYNOPSIS\n.B quorvelctl\n.I command\n[\\fIarguments\\fR] [\\fB\\-\\-pretty\\fR]\n.br\n"
           ".B quorvelctl help\n.I command\n.br\n.B quorvelctl \\-\\-version\n";
    out += ".SH DESCRIPTION\n"
           "quorvelctl reads and changes the rules of the Quorvel proxy (forwarding, header, CORS and mock "
           "rules, and the client applications they apply to), which it shares with the desktop application. "
           "Every change is validated, saved and announced, so a running application or "
           "\\fBquorvelctl serve\\fR applies it at once.\n.PP\n"
           "Every command prints exactly one JSON document on standard output. Options are written "
           "\\fB\\-\\-name value\\fR or \\fB\\-\\-name=value\\fR; after \\fB\\-\\-\\fR every word is a value.\n";
    out += ".SH COMMANDS\n";
    for (const auto& c : manifest.commands) {
        out += ".SS \"" + roffEscaped(joinedWords(c.argv)) + "\"\n";
        out += ".B " + roffEscaped(usageLine(c)) + "\n.PP\n" + roffEscaped(c.description) + "\n";
        for (const auto& a : c.arguments) out += ".TP\n.B " + roffEscaped(synopsis(a)) + "\n" + roffEscaped(argumentFacts(a)) + "\n";
        out += ".PP\nExamples:\n.RS\n.nf\n";
        for (const auto& e : c.examples) out += roffEscaped(e) + "\n";
        out += ".fi\n.RE\n";
    }
    const auto output = manifestJSON.value("output", nlohmann::json::object());
    out += ".SH \"EXIT STATUS\"\n";
    const auto exitCodes = output.value("exitCodes", nlohmann::json::object());
    const auto errorCodes = output.value("errorCodes", nlohmann::json::object());
    for (const auto& [code, meaning] : exitCodes.items())
        out += ".TP\n.B " + code + "\n" + roffEscaped(meaning.get<std::string>()) + "\n";
    out += ".SH \"ERROR CODES\"\nThe \\fBerror.code\\fR of a failed command is one of:\n";
    for (const auto& [code, meaning] : errorCodes.items())
        out += ".TP\n.B " + roffEscaped(code) + "\n" + roffEscaped(meaning.get<std::string>()) + "\n";
    out += ".SH ENVIRONMENT\n.TP\n.B XDG_CONFIG_HOME\nwhere the configuration is stored (quorvel/com.ostrevane.quorvel.json)\n"
           ".TP\n.B XDG_DATA_HOME\nwhere the certificate authority lives (quorvel/Certificates)\n";
    out += ".SH \"SEE ALSO\"\n\\fBquorvelctl manifest\\fR and \\fBquorvelctl schema\\fR describe the commands as JSON.\n";
    return out;
}

std::string bashCompletion(const QuorvelCommandManifest& manifest) {
    const auto tree = completionTree(manifest);
    std::string out = "# bash completion for quorvelctl; generated from the command manifest, do not edit.\n"
                      "# Self-contained: it needs none of the bash-completion package's helpers.\n";
    out += "declare -gA _quorvelctl_next=(\n";
    for (const auto& [path, words] : tree.next) out += "  [" + shellQuoted(path) + "]=" + shellQuoted(joinedWords(words)) + "\n";
    out += ")\ndeclare -gA _quorvelctl_options=(\n";
    for (const auto& [path, c] : tree.commands)
        out += "  [" + shellQuoted(path) + "]=" + shellQuoted(joinedWords(optionFlags(*c))) + "\n";
    out += ")\ndeclare -gA _quorvelctl_values=(\n";
    for (const auto& [path, c] : tree.commands)
        for (const auto& a : c->arguments)
            if (isOption(a) && a.type != "boolean")
                out += "  [" + shellQuoted(path + " " + a.flag) + "]=" +
                       shellQuoted(a.values ? joinedWords(*a.values) : a.type == "path" ? std::string("@files") : std::string()) + "\n";
    out += ")\ndeclare -gA _quorvelctl_files=(\n";
    for (const auto& [path, c] : tree.commands)
        if (takesFiles(*c)) out += "  [" + shellQuoted(path) + "]=1\n";
    out += R"SH()

_quorvelctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmdpath=quorvelctl word i=1 help=
    # "help COMMAND" completes the command's words only.
    if ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[1]} == help ]]; then
        help=1
        i=2
    fi
    # The command is the longest run of words after the program that names a known prefix.
    for ((; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ -n ${_quorvelctl_next["$cmdpath $word"]+x} || -n ${_quorvelctl_options["$cmdpath $word"]+x} ]] || break
        cmdpath="$cmdpath $word"
    done
    if [[ -n $help ]]; then
        COMPREPLY=($(compgen -W "${_quorvelctl_next[$cmdpath]}" -- "$cur"))
        return 0
    fi
    if ((COMP_CWORD > 1)) && [[ $prev == --* && -n ${_quorvelctl_values["$cmdpath $prev"]+x} ]]; then
        local values=${_quorvelctl_values["$cmdpath $prev"]}
        if [[ $values == @files ]]; then
            COMPREPLY=($(compgen -f -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$values" -- "$cur"))
        fi
        return 0
    fi
    if [[ $cur == -* ]]; then
        local options="--pretty --help"
        [[ $cmdpath == quorvelctl ]] && options="$options --version"
        COMPREPLY=($(compgen -W "${_quorvelctl_options[$cmdpath]} $options" -- "$cur"))
        return 0
    fi
    if [[ -n ${_quorvelctl_next[$cmdpath]+x} ]]; then
        COMPREPLY=($(compgen -W "${_quorvelctl_next[$cmdpath]}" -- "$cur"))
    elif [[ -n ${_quorvelctl_files[$cmdpath]+x} ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
    return 0
}
complete -F _quorvelctl quorvelctl
)SH";
    return out;
}

std::string zshCompletion(const QuorvelCommandManifest& manifest) {
    const auto tree = completionTree(manifest);
    std::string out = "#compdef quorvelctl\n# zsh completion for quorvelctl; generated from the command manifest, do not edit.\n";
    out += "typeset -gA _quorvelctl_next _quorvelctl_options _quorvelctl_files\n_quorvelctl_next=(\n";
    for (const auto& [path, words] : tree.next) out += "  " + shellQuoted(path) + " " + shellQuoted(joinedWords(words)) + "\n";
    out += ")\n_quorvelctl_options=(\n";
    for (const auto& [path, c] : tree.commands) out += "  " + shellQuoted(path) + " " + shellQuoted(joinedWords(optionFlags(*c))) + "\n";
    out += ")\n_quorvelctl_files=(\n";
    for (const auto& [path, c] : tree.commands)
        if (takesFiles(*c)) out += "  " + shellQuoted(path) + " 1\n";
    out += R"SH()

_quorvelctl() {
    local cmdpath=quorvelctl word i=2
    [[ ${words[2]} == help ]] && (( CURRENT > 2 )) && i=3
    for (( ; i < CURRENT; i++)); do
        word=${words[i]}
        if (( ${+_quorvelctl_next[$cmdpath $word]} || ${+_quorvelctl_options[$cmdpath $word]} )); then
            cmdpath="$cmdpath $word"
        else
            break
        fi
    done
    if [[ ${words[CURRENT]} == -* ]]; then
        compadd -- ${=_quorvelctl_options[$cmdpath]} --pretty --help
    elif (( ${+_quorvelctl_next[$cmdpath]} )); then
        compadd -- ${=_quorvelctl_next[$cmdpath]}
    elif (( ${+_quorvelctl_files[$cmdpath]} )); then
        _files
    fi
}
_quorvelctl "$@"
)SH";
    return out;
}

std::string fishCompletion(const QuorvelCommandManifest& manifest) {
    const auto tree = completionTree(manifest);
    std::string out = "# fish completion for quorvelctl; generated from the command manifest, do not edit.\n";
    std::vector<std::string> known;
    for (const auto& [path, words] : tree.next)
        if (path != "quorvelctl") known.push_back(shellQuoted(path));
    for (const auto& [path, c] : tree.commands)
        if (!tree.next.count(path)) known.push_back(shellQuoted(path));
    out += "set -g __quorvelctl_known " + joinedWords(known) + "\n";
    out += R"SH(
function __quorvelctl_path
    set -l path quorvelctl
    for word in (commandline -opc)[2..-1]
        if test "$path $word" = "quorvelctl help"
            continue
        else if contains -- "$path $word" $__quorvelctl_known
            set path "$path $word"
        else
            break
        end
    end
    echo $path
end

complete -c quorvelctl -f
complete -c quorvelctl -l pretty -d 'indent the JSON output with keys sorted'
complete -c quorvelctl -l help -d 'show help'
complete -c quorvelctl -n 'test (__quorvelctl_path) = quorvelctl' -l version -d 'show the version'
)SH";
    for (const auto& [path, words] : tree.next)
        for (const auto& w : words) {
            std::string description = w == "help" && path == "quorvelctl" ? std::string("show a command's help")
                                                                          : wordDescription(tree, path + " " + w);
            out += "complete -c quorvelctl -n " + shellQuoted("test (__quorvelctl_path) = " + shellQuoted(path)) +
                   " -a " + shellQuoted(w) + " -d " + shellQuoted(description) + "\n";
        }
    for (const auto& [path, c] : tree.commands) {
        const std::string condition = shellQuoted("test (__quorvelctl_path) = " + shellQuoted(path));
        for (const auto& a : c->arguments) {
            if (!isOption(a)) {
                if (a.type == "path") out += "complete -c quorvelctl -n " + condition + " -F\n";
                continue;
            }
            out += "complete -c quorvelctl -n " + condition + " -l " + a.flag.substr(2);
            if (a.type != "boolean") out += a.type == "path" ? " -r -F" : " -r";
            if (a.values) out += " -a " + shellQuoted(joinedWords(*a.values));
            out += " -d " + shellQuoted(a.validation.value_or(a.type)) + "\n";
        }
    }
    return out;
}

std::string markdownReference(const nlohmann::json& manifestJSON) {
    const auto manifest = manifestJSON.get<QuorvelCommandManifest>();
    std::string out = "# quorvelctl command reference\n\n"
                      "<!-- Generated from resources/QuorvelAI/command-manifest.json by quorvelctl-docgen; do not edit. -->\n\n"
                      "`quorvelctl` reads and changes the Quorvel proxy's rules as JSON and runs the proxy headless. "
                      "Every command prints exactly one JSON document on standard output. Options are written "
                      "`--name value` or `--name=value`; after `--` every word is a value. `--pretty` (anywhere) "
                      "indents the output with keys sorted; `quorvelctl help COMMAND` or `COMMAND --help` prints "
                      "a command's help as plain text.\n\n";
    out += "## Commands\n\n| Command | Summary |\n|---|---|\n";
    for (const auto& c : manifest.commands) {
        std::string anchor = joinedWords(c.argv, "-");
        out += "| [`" + joinedWords(c.argv) + "`](#quorvelctl-" + anchor + ") | " + markdownCell(summary(c)) + " |\n";
    }
    const auto output = manifestJSON.value("output", nlohmann::json::object());
    out += "\n## Output\n\n" + output.value("envelope", std::string()) + "\n\n| Exit status | Meaning |\n|---|---|\n";
    const auto exitCodes = output.value("exitCodes", nlohmann::json::object());
    const auto errorCodes = output.value("errorCodes", nlohmann::json::object());
    for (const auto& [code, meaning] : exitCodes.items())
        out += "| " + code + " | " + markdownCell(meaning.get<std::string>()) + " |\n";
    out += "\n| Error code | Meaning |\n|---|---|\n";
    for (const auto& [code, meaning] : errorCodes.items())
        out += "| `" + code + "` | " + markdownCell(meaning.get<std::string>()) + " |\n";
    for (const auto& c : manifest.commands) {
        out += "\n## quorvelctl " + joinedWords(c.argv) + "\n\n```\n" + usageLine(c) + "\n```\n\n" + c.description + "\n";
        if (!c.arguments.empty()) {
            out += "\n| Argument | Facts |\n|---|---|\n";
            for (const auto& a : c.arguments) out += "| `" + markdownCell(synopsis(a)) + "` | " + markdownCell(argumentFacts(a)) + " |\n";
        }
        for (const auto& entry : manifestJSON.at("commands")) {
            if (entry.value("id", "") != c.id || !entry.contains("output")) continue;
            const auto& described = entry["output"];
            out += "\nOutput (data): " + described.value("description", std::string()) + ".\n\n| Field | Meaning |\n|---|---|\n";
            const auto fields = described.value("fields", nlohmann::json::object());
            for (const auto& [path, meaning] : fields.items())
                out += "| `" + markdownCell(path) + "` | " + markdownCell(meaning.get<std::string>()) + " |\n";
            break;
        }
        out += "\nExamples:\n\n```sh\n";
        for (const auto& e : c.examples) out += e + "\n";
        out += "```\n";
    }
    return out;
}

} // namespace quorvel::ctl
