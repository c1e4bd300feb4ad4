/*
 * Checks the host-name helpers of CertificateAuthority as one pipeline: normalize cleans a CONNECT
 * target into a bare lowercase host, certificateHost picks the name the leaf certificate is issued
 * for, and safeFileName turns that name into a file name. Other tests pin down isIPAddress, the
 * extension text written for host names versus addresses, and the free function that recognises
 * the not-found output of trust tools.
 */
#include "Varnock/Certificates/CertificateAuthority.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

// One row of the table, where each field after input is the expected output of the step fed by the
// field before it; for example "a.b.example.com" keeps its form, loses its first label to a star
// as "*.b.example.com", and the star becomes "_wildcard_" in "_wildcard_.b.example.com".
struct NameCase {
    const char* input;
    const char* normalized;
    const char* certificateHost;
    const char* fileName;
};

// input → normalize → certificateHost → safeFileName, for the shapes a CONNECT target takes.
const NameCase kNameCases[] = {
    {"  API.Example.com:8443 \n", "api.example.com", "*.example.com", "_wildcard_.example.com"},
    {"[::1]:443", "::1", "::1", "__1"},
    {"https://api.example.com/some/path?q=1", "api.example.com", "*.example.com", "_wildcard_.example.com"},
    {"https://user@[2001:db8::1]:8443/", "2001:db8::1", "2001:db8::1", "2001_db8__1"},
    {"2001:db8::2", "2001:db8::2", "2001:db8::2", "2001_db8__2"},
    {"10.0.0.1:443", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
    {"example.com", "example.com", "example.com", "example.com"},
    {"localhost:8080", "localhost", "localhost", "localhost"},
    {"a.b.example.com", "a.b.example.com", "*.b.example.com", "_wildcard_.b.example.com"},
    {"shop.co.example", "shop.co.example", "shop.co.example", "shop.co.example"},
    {"www.abc.com", "www.abc.com", "*.abc.com", "_wildcard_.abc.com"},
    {"cdn.xyz.net", "cdn.xyz.net", "*.xyz.net", "_wildcard_.xyz.net"},
    {"go.url.cn", "go.url.cn", "*.url.cn", "_wildcard_.url.cn"},
    {"www.google.co", "www.google.co", "*.google.co", "_wildcard_.google.co"},
    {"a*b.co.example", "a*b.co.example", "*.co.example", "_wildcard_.co.example"},
    {"*.example.com", "*.example.com", "*.example.com", "_wildcard_.example.com"},
    {"host:99999", "host99999", "host99999", "host99999"},    // not a port: the colon is dropped
    {"a..example.com", "a..example.com", "*.example.com", "_wildcard_.example.com"},
    {"ex_ample.com/x", "example.comx", "example.comx", "example.comx"},
    {"BÜCHER.Beispiel.DE", "bücher.beispiel.de", "*.beispiel.de", "_wildcard_.beispiel.de"},
};

} // namespace

// Each step is fed the actual result of the previous one, so a wrong normalize can also fail the
// later checks; SCOPED_TRACE puts the raw input on every failure message.
TEST(CertificateNames, NormalizesPicksTheCertificateHostAndNamesItsFiles) {
    for (const auto& c : kNameCases) {
        SCOPED_TRACE(c.input);
        std::string normalized = CertificateAuthority::normalize(c.input);
        EXPECT_EQ(normalized, c.normalized);
        std::string host = CertificateAuthority::certificateHost(normalized);
        EXPECT_EQ(host, c.certificateHost);
        EXPECT_EQ(CertificateAuthority::safeFileName(host), c.fileName);
    }
}

// Whitespace alone, empty brackets with or without a port, and a lone underscore must all come
// back empty, so an empty result means no usable host.
TEST(CertificateNames, NormalizesToNothingForEmptyOrUnusableHosts) {
    for (const char* input : {"", " ", "[]", "[]:443", "\t\n", "_:443", "[_]"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(CertificateAuthority::normalize(input), "");
    }
}

// Only bare addresses count: a bracketed IPv6 form and a three-part dotted quad are both rejected,
// so brackets must be stripped first, as normalize does.
TEST(CertificateNames, RecognisesIPAddresses) {
    EXPECT_TRUE(CertificateAuthority::isIPAddress("127.0.0.1"));
    EXPECT_TRUE(CertificateAuthority::isIPAddress("::1"));
    EXPECT_TRUE(CertificateAuthority::isIPAddress("fe80::1:2"));
    EXPECT_FALSE(CertificateAuthority::isIPAddress("1.2.3"));
    EXPECT_FALSE(CertificateAuthority::isIPAddress("[::1]"));
    EXPECT_FALSE(CertificateAuthority::isIPAddress("example.com"));
    // Only the part before a NUL would be checked; the whole text is not an address.
    const std::string smuggled("::1\0\nbasicConstraints=CA:TRUE", 29);
    // The string is built with an explicit length of 29 so it keeps its NUL and the text after it;
    // isIPAddress must judge the full length, and normalize must leave no newline, equals sign,
    // colon or NUL that could end or extend an extension line.
    EXPECT_FALSE(CertificateAuthority::isIPAddress(smuggled));
    EXPECT_EQ(CertificateAuthority::normalize(smuggled).find_first_of(std::string("\n=:\0", 4)), std::string::npos);
}

TEST(CertificateNames, WritesTheExtensionTextForNamesAndAddresses) {
    // The subjectAltName prefix depends on the kind of name: DNS: for host names, wildcards
    // included, and IP: for addresses, which gives the triple colon for ::1.
    EXPECT_EQ(CertificateAuthority::extensionText("*.example.com"),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.example.com");
    EXPECT_EQ(CertificateAuthority::extensionText("::1"),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=IP:::1");
}

TEST(CertificateNames, RecognisesNotFoundOutputOfTrustTools) {
    // Three wordings from different tools all mean not found; a cancelled prompt does not, so a
    // refused delete is not mistaken for an absent certificate.
    EXPECT_TRUE(isDeleteCertificateNotFoundOutput("certutil: could not find certificate named \"x\""));
    EXPECT_TRUE(isDeleteCertificateNotFoundOutput("Unable to find certificate matching"));
    EXPECT_TRUE(isDeleteCertificateNotFoundOutput("SecKeychainSearch: The specified item could not be found in the keychain."));
    EXPECT_FALSE(isDeleteCertificateNotFoundOutput("User canceled. (-128)"));
}
