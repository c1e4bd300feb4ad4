#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/HTTPMessage.hpp"

namespace quorvel {

class CertificateAuthority;
class ProxyHTTPHandler;

/// The set-up page a phone opens to trust the root: `http://quorvel.setup/` through the proxy,
/// or any origin-form request asked directly of the device listener. It serves the root
/// certificate (never a key) as PEM and as DER, its SHA-256 fingerprint and short steps; nothing
/// else of this machine is reachable through it.
namespace DeviceSetupPage {

inline constexpr std::string_view hostName = "quorvel.setup";
inline constexpr std::string_view pemPath = "/quorvel-root.pem";
inline constexpr std::string_view crtPath = "/quorvel-root.crt";

/// The path (without query) when `head` asks for the page: an absolute-form or Host-header
/// request for quorvel.setup (plain http), or an origin-form target on the device listener.
std::optional<std::string> requestedPath(const HTTPRequestHead& head, bool onDeviceListener);

struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::string fileName; ///< for Content-Disposition; empty for the page
};

/// The root certificate's PEM (the certificate block alone), read from the authority's file.
/// Throws std::runtime_error when there is no readable certificate.
std::string rootCertificatePEM(CertificateAuthority& authority);
/// Its DER bytes and its SHA-256 fingerprint ("AB:CD:…").
std::string derFromPEM(const std::string& pem);
std::string sha256Fingerprint(const std::string& pem);

/// The answer for `path`: the page, one of the two downloads, or 404.
Answer answer(std::string_view path, CertificateAuthority& authority);

/// Writes the answer to `method` `path` (GET and HEAD only; anything else gets 405) once the
/// request body is read; the connection closes after it unless it may stay open.
void send(ProxyHTTPHandler& client, const HTTPRequestHead& head, const std::string& path);

} // namespace DeviceSetupPage

} // namespace quorvel
