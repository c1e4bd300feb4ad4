// The interception branch of a CONNECT to port 443 while interception is on.
//
// Until the certificate authority exists, every such CONNECT takes the tunnel path. The
// interception handler replaces this body: resolve the source application, then either
// tunnel (application not covered, no certificate) or answer 200, put TLS on the client
// stream (`stream().enableTLS(...)` + server handshake), and read the decrypted requests
// with `setRequestSink(...)` + `resumeHTTPIntake()`.
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

void ProxyHTTPHandler::upgradeToMITM(HTTPRequestHead head, Destination destination) {
    openTunnel(std::move(head), std::move(destination));
}

} // namespace quorvel
