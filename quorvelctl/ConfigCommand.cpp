/*
 * Implements the config noun's export, import, reset and validate subcommands. Export, import and
 * reset each build a fresh configuration repository over the application defaults and the
 * distributed notification center, while validate only decodes and normalizes its input.
 * configCommand picks the subcommand from the first word and passes all arguments on, and each
 * subcommand parses its options from the second word onward. Failures arrive as thrown
 * CommandFailure values or library exceptions, and configCommand turns each kind into an error
 * envelope with its own code and exit status. Successes print a success envelope holding the
 * resulting data.
 */
#include "quorvelctl/Commands.hpp"

#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace quorvel::ctl {

namespace {

using nlohmann::json;

// Appended to every usage error so that the accepted forms are shown with the problem.
constexpr const char* usageText =
    "用法：quorvelctl config export [--output FILE] | import FILE|- [--mode replace|merge] | reset | validate FILE|-";

/// A failure that ends the command with an error envelope.
struct CommandFailure {
    std::string code;
    std::string message;
    std::map<std::string, std::string> details;
    int exitStatus = 1;
};

// Usage problems exit with status 2 and carry no details.
CommandFailure usage(const std::string& problem) {
    return {"usage", problem + "\n" + usageText, {}, 2};
}

void printDocument(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A message, when present, travels in the success envelope alongside the data.
int printSuccess(json data, std::optional<std::string> message = std::nullopt) {
    printDocument(QuorvelJSONOutput::encode(QuorvelSuccessResponse<json>(std::move(data), std::move(message)), false));
    return 0;
}

int printFailure(const CommandFailure& failure) {
    printDocument(QuorvelJSONOutput::encode(QuorvelErrorResponse(failure.code, failure.message, failure.details), false));
    return failure.exitStatus;
}

// - reads all of standard input up to end of file.
std::string readInput(const std::string& path) {
    if (path == "-") {
        std::ostringstream buffer;
        buffer << std::cin.rdbuf();
        return buffer.str();
    }
    std::ifstream in(path, std::ios::binary);
    // The strerror text reflects errno as left by the failed open.
    if (!in) throw CommandFailure{"read_failed", "无法读取文件：" + path + "（" + std::strerror(errno) + "）", {{"path", path}}};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad marks a read error part way through the file; reaching end of file is not a failure.
    if (in.bad()) throw CommandFailure{"read_failed", "无法读取文件：" + path, {{"path", path}}};
    return content;
}

void writeOutput(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closes explicitly so that a failure while flushing on close is caught by the check below
    // instead of being lost in the destructor.
    if (out) out.close();
    // A failure at open, write or close ends as write_failed with the path.
    if (!out) throw CommandFailure{"write_failed", "无法写入文件：" + path + "（" + std::strerror(errno) + "）", {{"path", path}}};
}

/// The note for the success envelope when the change could not be announced.
std::optional<std::string> announcementNote(const std::optional<QuorvelPostResult>& posted) {
    // Adds a note only when a post result exists and reports that the post failed.
    if (!posted || posted->posted) return std::nullopt;
    return "配置已保存，但未能发送变更通知：" + posted->problem;
}

QuorvelConfigurationRepository makeRepository() {
    return QuorvelConfigurationRepository(QuorvelDefaults::appDefaults(), QuorvelNotificationCenter::distributedCenter());
}

// Reads the stored state back after a change, so the envelope shows what was actually saved.
json storedSnapshot(const QuorvelConfigurationRepository& repository) { return json::parse(repository.exportSnapshot()); }

/// Splits "--name value" / "--name=value" options from positional words.
struct ParsedArguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
};

// Reads words from index from onward; callers pass 1 to skip the subcommand name. A repeated
// option overwrites the earlier value, and a bare -- is treated as an ordinary positional.
ParsedArguments parseArguments(const Arguments& arguments, size_t from, const std::vector<std::string>& known) {
    ParsedArguments parsed;
    for (size_t i = from; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word.size() > 2 && word.rfind("--", 0) == 0) {
            std::string name = word.substr(2);
            std::optional<std::string> value;
            // --mode=merge gives the name mode and the value merge, while --mode merge takes the
            // next word as the value.
            if (auto equals = name.find('='); equals != std::string::npos) {
                value = name.substr(equals + 1);
                name = name.substr(0, equals);
            }
            if (std::find(known.begin(), known.end(), name) == known.end()) throw usage("未知选项：--" + name);
            if (!value) {
                if (i + 1 >= arguments.size()) throw usage("选项 --" + name + " 需要一个值");
                value = arguments[++i];
            }
            parsed.options[name] = *value;
        } else {
            parsed.positional.push_back(word);
        }
    }
    return parsed;
}

int exportCommand(const Arguments& arguments) {
    auto parsed = parseArguments(arguments, 1, {"output"});
    if (!parsed.positional.empty()) throw usage("多余的参数：" + parsed.positional.front());
    auto repository = makeRepository();
    std::string exported = repository.exportSnapshot();
    // With --output, the snapshot goes to the file and the envelope reports the path and byte
    // count; otherwise the snapshot itself is the data.
    if (auto output = parsed.options.find("output"); output != parsed.options.end()) {
        writeOutput(output->second, exported);
        return printSuccess(json{{"path", output->second}, {"bytes", exported.size()}});
    }
    return printSuccess(json::parse(exported));
}

int importCommand(const Arguments& arguments) {
    auto parsed = parseArguments(arguments, 1, {"mode"});
    if (parsed.positional.size() != 1) throw usage("import 需要一个文件路径，或 - 表示标准输入");
    // replace is the mode when --mode is absent.
    auto mode = QuorvelConfigurationRepository::ImportMode::replace;
    if (auto found = parsed.options.find("mode"); found != parsed.options.end()) {
        if (found->second == "merge") mode = QuorvelConfigurationRepository::ImportMode::merge;
        else if (found->second != "replace") throw usage("--mode 只能是 replace 或 merge");
    }
    // Input is read before the repository is created, so a failed read stops the command before
    // the repository is touched.
    std::string data = readInput(parsed.positional.front());
    auto repository = makeRepository();
    auto posted = repository.importSnapshotData(data, mode, true);
    return printSuccess(storedSnapshot(repository), announcementNote(posted));
}

int resetCommand(const Arguments& arguments) {
    auto parsed = parseArguments(arguments, 1, {});
    if (!parsed.positional.empty()) throw usage("多余的参数：" + parsed.positional.front());
    auto repository = makeRepository();
    auto posted = repository.reset(true);
    return printSuccess(storedSnapshot(repository), announcementNote(posted));
}

int validateCommand(const Arguments& arguments) {
    auto parsed = parseArguments(arguments, 1, {});
    if (parsed.positional.size() != 1) throw usage("validate 需要一个文件路径，或 - 表示标准输入");
    // Decodes and normalizes only; no repository is made, so nothing is stored.
    auto snapshot = decodeSnapshot(readInput(parsed.positional.front()));
    return printSuccess(json(QuorvelConfigurationValidator::normalizedSnapshot(snapshot)));
}

} // namespace

int configCommand(const Arguments& arguments) {
    try {
        // Each subcommand receives the full arguments, with its own name at index 0.
        if (arguments.empty()) throw usage("缺少子命令");
        const std::string& subcommand = arguments.front();
        if (subcommand == "export") return exportCommand(arguments);
        if (subcommand == "import") return importCommand(arguments);
        if (subcommand == "reset") return resetCommand(arguments);
        if (subcommand == "validate") return validateCommand(arguments);
        throw usage("未知的子命令：" + subcommand);
    } catch (const CommandFailure& failure) {
        return printFailure(failure);
    } catch (const QuorvelSnapshotDecodingError& error) {
        return printFailure({"invalid_json", std::string("配置 JSON 无效：") + error.what(), {}});
    } catch (const QuorvelConfigurationValidationError& error) {
        return printFailure({"validation_failed", error.what(), {{"case", std::string(error.kindName())}}});
    } catch (const HeaderParser::HeaderParserError& error) {
        // Header errors carry the line number the header parser reports.
        return printFailure({"validation_failed", error.what(),
                             {{"case", "invalidHeader"}, {"line", std::to_string(error.lineNumber())}}});
    } catch (const QuorvelDefaultsError& error) {
        return printFailure({"storage_failed", std::string("无法保存配置：") + error.what(), {}});
    } catch (const std::exception& error) {
        return printFailure({"internal_error", error.what(), {}});
    }
}

} // namespace quorvel::ctl
