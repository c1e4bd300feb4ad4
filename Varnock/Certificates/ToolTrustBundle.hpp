#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::ToolTrustBundle {

/// File name of the bundle beside the root certificate.
inline constexpr const char* fileName = "ca-bundle.pem";

/// The certificate folder's lock file (the certificate authority's) and the byte of it that
/// guards the bundle: beyond the authority's root slot and its leaf slots.
inline constexpr const char* lockFileName = ".quorvelCA.lock";
inline constexpr long lockSlot = (1L << 20) + 1;

/// The system's bundle of trusted roots (Debian's, or the other usual places), if any.
std::optional<std::filesystem::path> systemBundlePath();

/// Makes `rootDirectory`/ca-bundle.pem hold the system's trusted roots followed by the root
/// certificate `rootCertificate`, rewriting it (atomically) only when that content changed,
/// so tools that read SSL_CERT_FILE and the like trust our leaves without losing the other
/// roots. Returns the bundle's path, or nothing when there is no root certificate yet.
std::optional<std::filesystem::path> refresh(const std::filesystem::path& rootCertificate);

} // namespace quorvel::ToolTrustBundle
