/*
 * Walks one root certificate and key pair through each state that rootCertificateProblem reports:
 * no files yet, a good pair, a check time after expiry or before the start, a mismatched key, a
 * missing key, an unreadable certificate and a key with no certificate. The function returns
 * nullopt when nothing is wrong, and otherwise a message naming the fault and, where it applies,
 * the path.
 */
#include "Varnock/Certificates/RootCertificateCheck.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "Varnock/Host/ProcessRunner.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

TEST(RootCertificateCheck, NamesWhatIsWrongWithTheRootFiles) {
    TempDir dir;
    const fs::path root = dir.path() / "Certificates";
    const fs::path certificate = root / "quorvelRootCA.pem";
    const fs::path key = root / "quorvelRootCA.key.pem";
    const std::time_t now = std::time(nullptr);

    // Neither file exists yet, which counts as no problem at all.
    EXPECT_EQ(rootCertificateProblem(certificate, key, now), std::nullopt) << "no root yet is not a fault";
    installSharedTestRoot(root);
    EXPECT_EQ(rootCertificateProblem(certificate, key, now), std::nullopt);

    // 825 days of life: a thousand days on, it has expired.
    const auto expired = rootCertificateProblem(certificate, key, now + 1000L * 24 * 3600);
    ASSERT_TRUE(expired);
    // rfind with position 0 matches only at the start, so this checks the message's prefix and
    // leaves free the end date that follows it.
    EXPECT_EQ(expired->rfind("根证书已过期（到期：", 0), 0u) << *expired;
    // Time zero lies before the root's start date; value_or turns a missing result into an empty
    // string so the check fails instead of dereferencing nothing.
    EXPECT_EQ(rootCertificateProblem(certificate, key, 0).value_or("").rfind("根证书尚未生效", 0), 0u);

    const fs::path otherKey = dir.path() / "other.key.pem";
    // A fresh RSA key that cannot belong to the shared root certificate.
    ASSERT_TRUE(ProcessRunner::run("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                                        "rsa_keygen_bits:1024", "-out", otherKey.string()})
                    .succeeded());
    EXPECT_EQ(rootCertificateProblem(certificate, otherKey, now), "根证书与私钥不匹配。");

    fs::remove(key);
    EXPECT_EQ(rootCertificateProblem(certificate, key, now), "根证书私钥缺失：" + key.string());
    fs::copy_file(otherKey, key);
    // The key is back but mismatched, yet only the unreadable certificate is reported, so
    // readability is checked before the pair is compared.
    std::ofstream(certificate, std::ios::trunc) << "not a certificate";
    EXPECT_EQ(rootCertificateProblem(certificate, key, now), "根证书文件无法读取：" + certificate.string());
    fs::remove(certificate);
    EXPECT_EQ(rootCertificateProblem(certificate, key, now), "根证书文件缺失（只剩私钥）：" + certificate.string());
}
