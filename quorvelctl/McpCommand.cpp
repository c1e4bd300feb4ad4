// mcp: the tool's commands as Model Context Protocol tools over standard input and output.
//
// Messages are newline-delimited JSON-RPC 2.0. Each tool call runs this executable again with the
// command's argument vector, so a tool answers with exactly the envelope the command line prints
// and no command can write to the protocol stream.
#include "quorvelctl/McpCommand.hpp"

#include "quorvelctl/Commands.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/ProxyServer/SecretRedaction.hpp"
#include "VarnockCore/QuorvelAIManifest.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"

namespace quorvel::ctl {

using nlohmann::json;

namespace {

// The version answered when the client names none, or names one that the list below does not hold;
// it is also that list's first entry.
constexpr const char* latestProtocolVersion = "2025-06-18";
// initializeResult echoes the client's requested version only on an exact string match with an
// entry here.
const std::vector<std::string> supportedProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// JSON-RPC 2.0 error codes.
constexpr int parseError = -32700;
// Malformed messages and over-long lines get -32600, unknown methods on requests with an id get
// -32601, and bad params or an invalid_argument thrown while handling a call get -32602.
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;

/// Long-running commands are not tools.
// Long-running commands, and those that print shell text or start other programs, are not tools.
bool isTool(const Command& c) {
    // Checked both when listing tools and when resolving a tool name, so an excluded command is
    // neither advertised nor callable by guessing its name.
    return c.id != "mcp" && c.id != "serve" && c.id != "env" && c.id != "run" && c.id != "browser" &&
           c.id != "log.follow";
}

// "log.export" gets its own name; every other id has each dot turned into an underscore, so
// "a.b.c" becomes "a_b_c".
std::string toolName(const std::string& commandId) {
    // The HAR export is named for what it gives.
    if (commandId == "log.export") return "log_export_har";
    std::string name = commandId;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

bool writesAFile(const Command& c) {
    // An argument without the writes mark counts as not writing.
    return std::any_of(c.arguments.begin(), c.arguments.end(), [](const Argument& a) { return a.writes.value_or(false); });
}

// Commands that show or write traffic take --redact; over MCP redaction is the default and
// includeSecrets turns it off, so credentials reach an agent only when it asks for them.
bool redactsTraffic(const Command& c) {
    // Keyed on the argument name alone, so any command with an argument called redact gets the
    // includeSecrets property and an appended --redact.
    return std::any_of(c.arguments.begin(), c.arguments.end(), [](const Argument& a) { return a.name == "redact"; });
}

// Integers keep their bounds, booleans stay booleans, and every other type becomes a string, with
// uuid also given a format. redact is left out because includeSecrets drives redaction instead.
// additionalProperties false matches argumentVector, which refuses any key it does not know.
json inputSchema(const Command& c) {
    json properties = json::object();
    json required = json::array();
    for (const auto& a : c.arguments) {
        if (a.name == "redact") continue;
        json p;
        if (a.type == "integer") {
            p["type"] = "integer";
            if (a.min) p["minimum"] = *a.min;
            if (a.max) p["maximum"] = *a.max;
        } else if (a.type == "boolean") {
            p["type"] = "boolean";
        } else {
            p["type"] = "string";
            if (a.type == "uuid") p["format"] = "uuid";
        }
        if (a.values) p["enum"] = *a.values;
        // A flag beginning with "--" is described as an option ("--port" gives "Option --port");
        // anything else is described as a positional argument.
        std::string description = a.flag.rfind("--", 0) == 0 ? "Option " + a.flag : "Positional argument " + a.flag;
        if (a.validation) description += ": " + *a.validation;
        p["description"] = description;
        // A null default is left out rather than advertised as null.
        if (a.defaultValue && !a.defaultValue->isNull()) p["default"] = *a.defaultValue;
        properties[a.name] = p;
        if (a.required.value_or(false)) required.push_back(a.name);
    }
    // Both added properties are never required and default to false, so leaving them out keeps
    // file refusal and redaction on.
    if (writesAFile(c))
        properties[mcpOverwriteArgument] = {
            {"type", "boolean"},
            {"default", false},
            {"description", "replace the file when it exists already; without it an existing file is refused (file_exists)"}};
    if (redactsTraffic(c))
        properties[mcpIncludeSecretsArgument] = {
            {"type", "boolean"},
            {"default", false},
            {"description", "keep credential values (Authorization, Proxy-Authorization, Cookie, Set-Cookie and the like, "
                            "passwords in URLs); without it they are replaced with " + std::string(redactionMarker)}};
    return {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
}

json toolList() {
    json tools = json::array();
    // The raw JSON and the parsed manifest are read with the same index i, so both must list the
    // commands in the same order; the hints come only from the raw JSON.
    const auto& raw = builtInManifestJSON()["commands"];
    const auto& commands = builtInManifest().commands;
    for (size_t i = 0; i < commands.size(); ++i) {
        const Command& c = commands[i];
        if (!isTool(c)) continue;
        // A command without annotations falls back to an empty object, so each hint reads false;
        // openWorldHint is false for every tool.
        json hints = raw[i].value("annotations", json::object());
        std::string title = "quorvelctl";
        // argv {"log","export"} gives the title "quorvelctl log export".
        for (const auto& w : c.argv) title += " " + w;
        tools.push_back({{"name", toolName(c.id)},
                         {"title", title},
                         {"description", c.description},
                         {"inputSchema", inputSchema(c)},
                         {"annotations",
                          {{"title", title},
                           {"readOnlyHint", hints.value("readOnly", false)},
                           {"destructiveHint", hints.value("destructive", false)},
                           {"idempotentHint", hints.value("idempotent", false)},
                           {"openWorldHint", false}}}});
    }
    return tools;
}

// Searches the same filtered commands that toolList shows; null means an unknown tool, which
// callTool turns into an invalid-params error.
const Command* commandForTool(const std::string& name) {
    for (const auto& c : builtInManifest().commands)
        if (isTool(c) && toolName(c.id) == name) return &c;
    return nullptr;
}

// Strings come back without quotes, booleans as true or false, and numbers through dump, so 8080
// gives "8080".
std::string scalarText(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

/// The command line for a tool call, or the usage envelope when the arguments do not fit.
std::variant<std::vector<std::string>, std::string> argumentVector(const Command& c, const json& arguments) {
    // The command's own words come first; option words follow, then --redact, then "--" and the
    // positionals.
    std::vector<std::string> argv = c.argv;
    // Null arguments count as none; any other non-object is a usage error.
    if (!arguments.is_null() && !arguments.is_object())
        return errorEnvelope("usage", "arguments must be an object", {{"command", c.id}}, false);
    std::vector<std::string> positionals;
    bool overwrite = false, includeSecrets = false;
    // This first pass only validates keys, so no path is looked up and no word is built until the
    // whole object has passed.
    for (auto it = arguments.is_object() ? arguments.begin() : json::const_iterator();
         arguments.is_object() && it != arguments.end(); ++it) {
        // overwrite and includeSecrets are recognised only on commands that offer them; on any
        // other command they fall through to the unknown-argument error.
        const bool isOverwrite = it.key() == mcpOverwriteArgument && writesAFile(c);
        const bool isIncludeSecrets = it.key() == mcpIncludeSecretsArgument && redactsTraffic(c);
        if (isOverwrite || isIncludeSecrets) {
            if (!it.value().is_boolean())
                return errorEnvelope("usage", "argument " + it.key() + " must be a boolean", {{"command", c.id}, {"argument", it.key()}}, false);
            (isOverwrite ? overwrite : includeSecrets) = it.value().get<bool>();
            continue;
        }
        // redact is in the manifest but hidden from the schema, so it is refused by name with a
        // pointer to includeSecrets instead of being passed on.
        if (it.key() == "redact") {
            return errorEnvelope("usage", "unknown argument redact for " + c.id + " (traffic is redacted unless includeSecrets is true)",
                                 {{"command", c.id}, {"argument", it.key()}}, false);
        }
        auto found = std::find_if(c.arguments.begin(), c.arguments.end(), [&](const Argument& a) { return a.name == it.key(); });
        if (found == c.arguments.end())
            return errorEnvelope("usage", "unknown argument " + it.key() + " for " + c.id, {{"command", c.id}, {"argument", it.key()}}, false);
        // Arrays, objects and null cannot become a single word, so only strings, numbers and
        // booleans pass.
        if (!it.value().is_primitive() || it.value().is_null())
            return errorEnvelope("usage", "argument " + it.key() + " must be a string, number or boolean", {{"command", c.id}, {"argument", it.key()}}, false);
    }
    // The second pass follows the manifest's argument order, so the command line does not depend
    // on the order of keys in the request.
    for (const auto& a : c.arguments) {
        if (!arguments.is_object() || !arguments.contains(a.name)) continue;
        const json& v = arguments[a.name];
        // A page's text can steer an agent; it must not steer it into replacing ~/.bashrc.
        if (a.writes.value_or(false) && !overwrite) {
            std::error_code ignored;
            const std::string path = scalarText(v);
            // symlink_status does not follow links, so a dangling symlink counts as existing; an
            // error other than not-found also yields a type other than not_found, so the write is
            // refused then as well.
            if (std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found)
                return errorEnvelope("file_exists", path + " exists already; pass overwrite: true to replace it",
                                     {{"command", c.id}, {"path", path}}, false);
        }
        if (a.flag.rfind("--", 0) != 0) {
            positionals.push_back(scalarText(v));
        } else if (a.repeatable.value_or(false)) {
            // One value per line, as the option given once per value.
            std::istringstream lines(scalarText(v));
            // "a\nb\n\nc" gives --flag=a, --flag=b and --flag=c; empty lines are dropped.
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) argv.push_back(a.flag + "=" + line);
        } else if (a.type == "boolean") {
            // Flag and value are joined with "=" so the value stays one word even when it starts
            // with a dash.
            argv.push_back(a.flag + "=" + scalarText(v));
        } else {
            argv.push_back(a.flag + "=" + scalarText(v));
        }
    }
    // Redaction stays on unless the caller set includeSecrets to true.
    if (redactsTraffic(c) && !includeSecrets) argv.push_back("--redact");
    // Positional values go after "--", so a value that starts with dashes stays a value.
    if (!positionals.empty()) {
        argv.push_back("--");
        argv.insert(argv.end(), positionals.begin(), positionals.end());
    }
    return argv;
}

std::string selfPath() {
    std::error_code ec;
    // /proc/self/exe is the Linux link to the running program's file; when it cannot be read, the
    // link path itself is returned and run.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : path.string();
}

// Resolves the tool, builds its command line and runs it through runTool, or uses the usage
// envelope that argumentVector returned. A missing or unknown tool name throws invalid_argument,
// which mcpAnswer answers as invalid params. The envelope is returned both as text content and as
// structuredContent.
json callTool(const json& params, const McpToolRunner& runTool) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) throw std::invalid_argument("tools/call needs a tool name");
    const Command* command = commandForTool(name->get_ref<const std::string&>());
    if (!command) throw std::invalid_argument("Unknown tool: " + name->get<std::string>());
    // A call without arguments is handled like one with an empty object.
    static const json noArguments = json::object();
    const auto given = params.find("arguments");
    auto argv = argumentVector(*command, given == params.end() ? noArguments : *given);
    std::string envelope;
    if (auto* words = std::get_if<std::vector<std::string>>(&argv)) {
        auto result = runTool(*words);
        // A run stopped for taking too long gets its own envelope, "ran longer than 120 s", and is
        // always an error.
        if (result.timedOut) {
            json document = json::parse(errorEnvelope("timeout", "the tool call ran longer than " +
                                                                     std::to_string(mcpToolTimeout.count()) + " s and was stopped",
                                                      {{"command", command->id}}, false));
            return {{"content", json::array({{{"type", "text"}, {"text", document.dump()}}})},
                    {"structuredContent", document},
                    {"isError", true}};
        }
        // Trailing line feeds are stripped so the text content is exactly the envelope's JSON.
        envelope = result.standardOutput;
        while (!envelope.empty() && envelope.back() == '\n') envelope.pop_back();
        // When the process could not start or its output is not JSON, an internal_error envelope
        // carries the launch error and standard error, so the client still gets an envelope.
        if (!result.launchError.empty() || json::parse(envelope, nullptr, false).is_discarded())
            envelope = errorEnvelope("internal_error", "the command did not answer with an envelope: " + result.launchError + result.standardError,
                                     {{"command", command->id}}, false);
    } else {
        envelope = std::get<std::string>(argv);
    }
    // A parse failure here throws and is answered by mcpAnswer as an internal error.
    json document = json::parse(envelope);
    // isError is false only when ok is present and is the boolean true; a missing or non-boolean
    // ok counts as an error.
    return {{"content", json::array({{{"type", "text"}, {"text", envelope}}})},
            {"structuredContent", document},
            {"isError", !(document.contains("ok") && document["ok"].is_boolean() && document["ok"].get<bool>())}};
}

json initializeResult(const json& params) {
    const auto version = params.find("protocolVersion");
    // A missing or non-string protocolVersion becomes an empty string, which matches no entry and
    // so gets the latest version.
    std::string requested = version != params.end() && version->is_string() ? version->get<std::string>() : "";
    bool supported = std::find(supportedProtocolVersions.begin(), supportedProtocolVersions.end(), requested) !=
                     supportedProtocolVersions.end();
    return {{"protocolVersion", supported ? requested : latestProtocolVersion},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "quorvelctl"}, {"title", "Quorvel proxy configuration"}, {"version", QuorvelAIManifest::toolVersion()}}},
            {"instructions",
             "Tools configure the Quorvel debugging proxy: forwarding to local dev servers, header, CORS and mock "
             "rules, source applications. Each tool returns the quorvelctl JSON envelope {ok, data | error}. "
             "List before changing; check decisions with explain."}};
}

// id is placed as given, so callers pass null when the message's id could not be used.
json errorResponse(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

} // namespace

// Bytes are taken from the stream buffer one at a time, so an over-long line is never held whole.
// A final line without a line feed still counts as a line; end comes only when input ends before
// any byte. With limit 4, "abcd\n" is a line and "abcde\n" is tooLong. A carriage return is kept
// for the caller to strip.
LineRead readBoundedLine(std::istream& in, std::string& line, size_t limit) {
    line.clear();
    std::streambuf* buffer = in.rdbuf();
    bool tooLong = false, any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            if (!any) return LineRead::end;
            break;
        }
        any = true;
        // A lone "\n" gives an empty line, not end, because any is already true.
        if (c == '\n') break;
        // Past the limit the rest of the line is read and thrown away, never kept.
        if (line.size() < limit) line.push_back(char(c));
        else tooLong = true;
    }
    // The partial text is cleared so a tooLong result never hands back a truncated message.
    if (tooLong) line.clear();
    return tooLong ? LineRead::tooLong : LineRead::line;
}

json mcpAnswer(const std::string& line, const McpToolRunner& runTool) {
    // Counted on the text: the parsed value would be copied and destroyed recursively.
    if (jsonNestsDeeperThan(line, mcpMaximumNestingDepth))
        return errorResponse(nullptr, parseError, "Parse error: nested too deeply");
    // With exceptions off, bad JSON yields a discarded value instead of a throw.
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded()) return errorResponse(nullptr, parseError, "Parse error");
    // Arrays, batches included, are refused: each line must hold one object.
    if (!message.is_object()) return errorResponse(nullptr, invalidRequest, "Invalid Request: expected one JSON-RPC object");
    // Every member's type is checked before it is used or copied into the answer.
    const auto idMember = message.find("id");
    const bool hasId = idMember != message.end();
    // Only strings and integers are usable ids; a null, fractional or structured id makes the
    // answer carry a null id.
    const bool hasValidId = hasId && (idMember->is_string() || idMember->is_number_integer());
    const json id = hasValidId ? *idMember : json();
    const auto version = message.find("jsonrpc");
    const auto methodMember = message.find("method");
    const bool hasMethod = methodMember != message.end();
    // A message without jsonrpc "2.0" or a string method is answered only if it has a method or an
    // id; with neither it is taken as a client response and ignored.
    if (version == message.end() || !version->is_string() || *version != "2.0" || !hasMethod || !methodMember->is_string())
        return hasMethod || hasId ? errorResponse(id, invalidRequest, "Invalid Request")
                                  : json();  // a stray response from the client
    const std::string& method = methodMember->get_ref<const std::string&>();
    // This comes before the id check, so a message without an id is never answered, even for an
    // unknown method.
    if (!hasId) return json();  // notifications need no answer
    if (!hasValidId) return errorResponse(nullptr, invalidRequest, "Invalid Request: id must be a string or an integer");
    static const json noParams = json::object();
    const auto paramsMember = message.find("params");
    // Missing or null params become an empty object, so handlers can look members up without
    // checking.
    const json& params = paramsMember == message.end() || paramsMember->is_null() ? noParams : *paramsMember;
    if (!params.is_object()) return errorResponse(id, invalidParams, "Invalid params: expected an object");
    try {
        json result;
        // Methods match exactly; any other method on a request is method-not-found.
        if (method == "initialize") result = initializeResult(params);
        else if (method == "ping") result = json::object();
        else if (method == "tools/list") result = {{"tools", toolList()}};
        else if (method == "tools/call") result = callTool(params, runTool);
        else return errorResponse(id, methodNotFound, "Method not found: " + method);
        return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    } catch (const std::invalid_argument& e) {
        // invalid_argument, as callTool throws for a bad tool name, maps to invalid params.
        return errorResponse(id, invalidParams, e.what());
    } catch (const std::exception& e) {
        // Any other exception, a JSON parse failure included, becomes an internal error carrying
        // its message.
        return errorResponse(id, -32603, std::string("Internal error: ") + e.what());
    }
}

// Serves the protocol until standard input ends and then returns 0; extra command-line words give
// a usage error with exit code 2.
int mcpCommand(const Arguments& arguments) {
    Arguments words = arguments;
    bool pretty = takePrettyFlag(words);
    if (!words.empty())
        return printError("usage", "mcp takes no arguments", {{"command", "mcp"}}, pretty, 2);
    // Buffered reading: the lines are read a byte at a time.
    std::ios::sync_with_stdio(false);
    std::string line;
    for (;;) {
        // Reading with the byte limit skips an oversized message whole, so the next read still
        // starts at a line boundary.
        const LineRead read = readBoundedLine(std::cin, line, mcpMaximumLineBytes);
        if (read == LineRead::end) break;
        json answer;
        if (read == LineRead::tooLong) {
            // An oversized line's id is never parsed, so its error carries a null id.
            answer = errorResponse(nullptr, invalidRequest,
                                   "Invalid Request: a message is at most " + std::to_string(mcpMaximumLineBytes) + " bytes");
        } else {
            // A trailing carriage return is dropped so CRLF clients work; lines of only spaces and
            // tabs are skipped without an answer.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // Each tool call runs this same program with the built words and is stopped after
            // mcpToolTimeout.
            answer = mcpAnswer(line, [](const std::vector<std::string>& words) {
                return ProcessRunner::run(selfPath(), words, {}, {},
                                          std::chrono::duration_cast<std::chrono::milliseconds>(mcpToolTimeout));
            });
        }
        if (answer.is_null()) continue;
        // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so every
        // answer can be written.
        std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
        // Written through C stdio and flushed after the line feed, so each answer reaches the
        // client at once as one complete line.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    return 0;
}

} // namespace quorvel::ctl
