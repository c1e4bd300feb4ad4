/*
 * Checks the root certificate and key files on disk and returns a one-sentence problem for the
 * panel, or nothing. The checks run in order: presence of each file, PEM parsing through OpenSSL,
 * the validity window against the given time, and whether the key belongs to the certificate. The
 * first failure is the one reported.
 */
#include "Varnock/Certificates/RootCertificateCheck.hpp"

#include <cstdio>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string dateText(const ASN1_TIME* time) {
    struct tm parts {};
    // Returns "?" when the time cannot be converted, so the message can still be formed.
    if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

} // namespace

std::optional<std::string> rootCertificateProblem(const fs::path& certificate, const fs::path& key, std::time_t now) {
    std::error_code ec;
    const bool hasCertificate = fs::exists(certificate, ec);
    const bool hasKey = fs::exists(key, ec);
    // Both files absent is not a problem, because no root has been made yet. fs::exists reports
    // false on error, so an unreadable location counts as absent.
    if (!hasCertificate && !hasKey) return std::nullopt;
    if (!hasCertificate) return "根证书文件缺失（只剩私钥）：" + certificate.string();
    if (!hasKey) return "根证书私钥缺失：" + key.string();

    std::unique_ptr<X509, decltype(&X509_free)> root(nullptr, X509_free);
    if (File file{std::fopen(certificate.c_str(), "rb")}) root.reset(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> privateKey(nullptr, EVP_PKEY_free);
    if (File file{std::fopen(key.c_str(), "rb")}) privateKey.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    // Parse failures leave entries on OpenSSL's per-thread error queue. Clearing them here keeps
    // them out of later error reports on this thread.
    ERR_clear_error();
    if (!root) return "根证书文件无法读取：" + certificate.string();
    if (!privateKey) return "根证书私钥无法读取：" + key.string();

    // X509_cmp_time is negative when the certificate time is earlier than now. So a notAfter
    // before now means expired, and a notBefore after now means not yet valid.
    if (X509_cmp_time(X509_get0_notAfter(root.get()), &now) < 0)
        return "根证书已过期（到期：" + dateText(X509_get0_notAfter(root.get())) + "）。";
    if (X509_cmp_time(X509_get0_notBefore(root.get()), &now) > 0)
        return "根证书尚未生效（生效：" + dateText(X509_get0_notBefore(root.get())) + "）。";
    const bool matches = X509_check_private_key(root.get(), privateKey.get()) == 1;
    ERR_clear_error();
    if (!matches) return std::string("根证书与私钥不匹配。");
    return std::nullopt;
}

} // namespace quorvel
