#include "Varnock/Certificates/CertificateAuthorityError.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "Varnock/Host/ProcessRunner.hpp"

namespace quorvel {

CertificateAuthorityError CertificateAuthorityError::commandFailed(const std::string& command,
                                                                   const std::string& output) {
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

namespace {

bool isValidUTF8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t minimum;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; minimum = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; minimum = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; minimum = 0x10000; c &= 0x07; }
        else return false;
        if (i + extra >= n) return false;
        uint32_t codePoint = c;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace

void runCommand(const std::string& program, const std::vector<std::string>& arguments, const CommandOptions& options) {
    ProcessResult result = ProcessRunner::run(program, arguments, options.standardInput, {}, options.timeout);
    if (!result.launchError.empty()) throw std::runtime_error(result.launchError);
    if (result.exitStatus == 0 && !result.timedOut) return;

    // Tools' messages are shown to the user as they stand; undecodable bytes count as nothing.
    std::vector<std::string> parts;
    for (const std::string* stream : {&result.standardOutput, &result.standardError}) {
        if (!stream->empty() && isValidUTF8(*stream)) parts.push_back(*stream);
    }
    if (result.timedOut) parts.push_back(result.timeoutDescription(program));
    std::string output;
    for (size_t i = 0; i < parts.size(); ++i) output += (i ? "\n" : "") + parts[i];

    std::string command = program;
    for (const auto& argument : arguments) command += " " + argument;
    throw CertificateAuthorityError::commandFailed(command, output);
}

bool isDeleteCertificateNotFoundOutput(const std::string& output) {
    std::string lower = output;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* needle : {"could not find certificate", "unable to find certificate",
                               "the specified item could not be found"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

} // namespace quorvel
