#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::ToolTrustBundle {

/// File name of the bundle beside the root certificate.
inline constexpr const char* fileName = "ca-bundle.pem";

/// The system's bundle of trusted roots (Debian's, or the other usual places), if any.
std::optional<std::filesystem::path> systemBundlePath();

/// Makes `rootDirectory`/ca-bundle.pem hold the system's trusted roots followed by the root
/// certificate `rootCertificate`, rewriting it (atomically) only when that content changed,
/// so tools that read SSL_CERT_FILE and the like trust our leaves without losing the other
/// roots. Returns the bundle's path, or nothing when there is no root certificate yet.
std::optional<std::filesystem::path> refresh(const std::filesystem::path& rootCertificate);

} // namespace quorvel::ToolTrustBundle
