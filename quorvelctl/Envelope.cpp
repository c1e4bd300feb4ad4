/*
 * Turns a handler's result or failure into the single JSON document the tool prints. runHandler
 * calls the handler and encodes a success through the shared JSON output. On any exception it maps
 * the failure with translateException to a CommandError, whose code, message, details and exit
 * status fill the error document. Each document is written to standard output as one line and
 * flushed.
 */
#include "quorvelctl/Envelope.hpp"

#include <cstdio>
#include <filesystem>

#include "VarnockCore/QuorvelAIManifestError.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"

namespace quorvel::ctl {

std::string successEnvelope(const nlohmann::json& data, const std::optional<std::string>& message, bool pretty) {
    return QuorvelJSONOutput::encode(QuorvelSuccessResponse<nlohmann::json>(data, message), pretty);
}

std::string errorEnvelope(const std::string& code, const std::string& message,
                          const std::map<std::string, std::string>& details, bool pretty) {
    return QuorvelJSONOutput::encode(QuorvelErrorResponse(code, message, details), pretty);
}

namespace {
void emit(const std::string& text) {
    // The newline and the flush make each document a complete line on standard output before the
    // caller goes on or exits.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

int printError(const std::string& code, const std::string& message,
               const std::map<std::string, std::string>& details, bool pretty, int exitStatus) {
    emit(errorEnvelope(code, message, details, pretty));
    return exitStatus;
}

CommandError translateException(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CommandError& e) {
        return e;
    } catch (const QuorvelAIManifestError& e) {
        static const char* codes[] = {"resource_not_found", "command_not_found", "workspace_not_found", "skill_exists"};
        static const char* keys[] = {"file", "command", "workspace", "path"};
        // The manifest error kind indexes both tables, so their order must follow the kinds: kind
        // value 1 gives command_not_found with the details key "command".
        auto index = static_cast<size_t>(e.kind());
        return CommandError(codes[index], e.what(), {{keys[index], e.payload()}});
    } catch (const nlohmann::json::exception& e) {
        return CommandError("invalid_json", e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        // A filesystem error reports its first path in details.
        return CommandError("io_error", e.what(), {{"path", e.path1().string()}});
    } catch (const std::exception& e) {
        return CommandError("internal_error", e.what());
    } catch (...) {
        return CommandError("internal_error", "unknown failure");
    }
}

int runHandler(const Handler& handler, const Invocation& invocation) {
    std::string text;
    try {
        CommandOutcome outcome = handler(invocation);
        // Encoding happens inside the try, so a failure while encoding the data also becomes an
        // error document. Printing happens only after that, so exactly one document appears.
        text = successEnvelope(outcome.data, outcome.message, invocation.pretty);
    } catch (...) {
        CommandError e = translateException(std::current_exception());
        return printError(e.code, e.what(), e.details, invocation.pretty, e.exitStatus);
    }
    emit(text);
    return 0;
}

} // namespace quorvel::ctl
