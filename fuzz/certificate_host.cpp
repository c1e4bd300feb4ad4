// Certificate names: a CONNECT target reduced to a host, the name a leaf is issued for, the
// file-name stem and the openssl extension text. The extension text must stay four lines with
// one subject alternative name: no line break or comma may come from the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string host(reinterpret_cast<const char*>(data), size);
    const std::string normalized = CertificateAuthority::normalize(host);
    FUZZ_CHECK(CertificateAuthority::normalize(normalized) == normalized);
    if (normalized.empty()) return 0;

    const std::string issuedFor = CertificateAuthority::certificateHost(normalized);
    FUZZ_CHECK(!issuedFor.empty());
    FUZZ_CHECK(issuedFor.find_first_of("\r\n,/+\\\"=") == std::string::npos);

    const std::string name = CertificateAuthority::safeFileName(issuedFor);
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);

    const std::string extension = CertificateAuthority::extensionText(issuedFor);
    FUZZ_CHECK(std::count(extension.begin(), extension.end(), '\n') == 3);
    const std::string san = extension.substr(extension.rfind('\n') + 1);
    FUZZ_CHECK(san.rfind("subjectAltName=", 0) == 0);
    FUZZ_CHECK(san.find(',') == std::string::npos);
    return 0;
}
