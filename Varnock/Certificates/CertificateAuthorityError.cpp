/*
 * Builds the typed certificate errors, whose what() is the user-facing message. It also runs
 * external tools and turns a failed run into a commandFailed error. It recognises a trust tool's
 * "certificate not found" output. The trust stores call runCommand for each tool and catch
 * commandFailed. They then test its detail with isDeleteCertificateNotFoundOutput to tell an
 * absent certificate from a real failure.
 */
#include "Varnock/Certificates/CertificateAuthorityError.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

CertificateAuthorityError CertificateAuthorityError::commandFailed(const std::string& command,
                                                                   const std::string& output) {
    // The message wraps the command line in backticks, while detail() keeps the bare output so
    // callers can match on it.
    return {Kind::commandFailed, "`" + command + "` 执行失败：" + output, command, output};
}

CertificateAuthorityError CertificateAuthorityError::missingCertificate(const std::string& path) {
    return {Kind::missingCertificate, "证书文件不存在：" + path, {}, path};
}

CertificateAuthorityError CertificateAuthorityError::invalidHostname() {
    return {Kind::invalidHostname, "HTTPS 目标域名无效，无法签发证书。", {}, {}};
}

CertificateAuthorityError CertificateAuthorityError::mintRefused(const std::string& reason) {
    return {Kind::mintRefused, reason, {}, {}};
}

CertificateAuthorityError CertificateAuthorityError::untrustableRoot(const std::string& path, const std::string& reason) {
    return {Kind::untrustableRoot, "根证书 " + path + " 不能交给系统信任：" + reason, {}, path};
}

void runCommand(const std::string& program, const std::vector<std::string>& arguments, const CommandOptions& options) {
    ProcessResult result = ProcessRunner::run(program, arguments, options.standardInput, {}, options.timeout);
    // A program that never started throws a plain std::runtime_error, not a
    // CertificateAuthorityError, so handlers that catch only the latter let it pass.
    if (!result.launchError.empty()) throw std::runtime_error(result.launchError);
    // Success needs exit status 0 and no timeout; a timed-out run never returns here, whatever its
    // status.
    if (result.exitStatus == 0 && !result.timedOut) return;

    // Tools' messages are shown to the user as they stand; undecodable bytes count as nothing.
    std::vector<std::string> parts;
    for (const std::string* stream : {&result.standardOutput, &result.standardError}) {
        if (!stream->empty() && text::isValidUTF8(*stream)) parts.push_back(*stream);
    }
    if (result.timedOut) parts.push_back(result.timeoutDescription(program));
    std::string output;
    // Parts are joined with newlines and none precedes the first; e.g. stdout "a", empty stderr
    // and a timeout give "a", a newline, then the timeout text.
    for (size_t i = 0; i < parts.size(); ++i) output += (i ? "\n" : "") + parts[i];

    std::string command = program;
    // Arguments are joined with single spaces and no quoting, so this string is for display, not
    // for running again.
    for (const auto& argument : arguments) command += " " + argument;
    throw CertificateAuthorityError::commandFailed(command, output);
}

bool isDeleteCertificateNotFoundOutput(const std::string& output) {
    std::string lower = output;
    // Lower-casing first makes the match case-insensitive, e.g. "Could Not Find Certificate"
    // matches the first needle.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* needle : {"could not find certificate", "unable to find certificate",
                               "the specified item could not be found"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

} // namespace quorvel
