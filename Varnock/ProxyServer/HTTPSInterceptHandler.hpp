#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "Varnock/ProxyServer/Destination.hpp"
#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

/// The decrypted side of an intercepted CONNECT: the proxy plays the TLS server towards the
/// client with a leaf for the CONNECT host, and every decrypted request takes the same
/// decisions and forwarder as a plain one, sent on over verified TLS unless a rule says otherwise.
///
///   CONNECT end ──app covered──▶ leaf (cache, or minted on a worker) ──▶ 200 written
///        │                          │ no leaf: failure event + tunnel         │
///        └─app not covered─▶ tunnel                       TLS server handshake ──▶ request ──▶ answered, closed
///
/// One instance per intercepted connection; it holds the connection weakly (the connection's
/// request sink holds the handler), and runs on the connection's loop only.
class HTTPSInterceptHandler : public std::enable_shared_from_this<HTTPSInterceptHandler> {
public:
    /// The interception decision for a CONNECT to port 443 with interception on: resolve the
    /// application, then intercept it when the configuration covers it, else tunnel.
    static void interceptOrTunnel(std::shared_ptr<ProxyHTTPHandler> connection, HTTPRequestHead head,
                                  Destination destination);
    /// Answers 200 and switches the client connection to TLS with the host's leaf; without a
    /// leaf, reports the failure and tunnels instead.
    static void upgradeToMITM(std::shared_ptr<ProxyHTTPHandler> connection, HTTPRequestHead head,
                              Destination destination);

    HTTPSInterceptHandler(Destination originalDestination, const std::shared_ptr<ProxyHTTPHandler>& connection);

    /// A decrypted request head (its body follows on the connection): resolve the
    /// application, then `forwardHTTPS`.
    void handleRequest(HTTPRequestHead&& head);
    /// Decides the request (as https to the CONNECT host) and answers or forwards it.
    void forwardHTTPS(const HTTPRequestHead& head, const ProxyConfiguration& configuration,
                      const SourceAppResolution& app);
    /// The error answer of the plain path, inside TLS.
    void sendError(int status, const std::string& message);

    /// Prefix of the failure event when no leaf could be had and the CONNECT is tunnelled.
    static constexpr const char* fallbackMessagePrefix = "HTTPS 拦截失败，已改为隧道透传：";

private:
    static void acceptWithCertificate(const std::shared_ptr<ProxyHTTPHandler>& connection, const HTTPRequestHead& head,
                                      const Destination& destination, SignedCertificatePtr certificate);
    static void startHandshake(const std::shared_ptr<ProxyHTTPHandler>& connection, const Destination& destination,
                               SignedCertificatePtr certificate);

    Destination originalDestination_;
    std::weak_ptr<ProxyHTTPHandler> connection_;
};

} // namespace quorvel
