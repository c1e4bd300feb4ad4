// The interception branch of a CONNECT to port 443 while interception is on.
#include "Varnock/ProxyServer/HTTPSInterceptHandler.hpp"
#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

void ProxyHTTPHandler::upgradeToMITM(HTTPRequestHead head, Destination destination) {
    HTTPSInterceptHandler::interceptOrTunnel(shared_from_this(), std::move(head), std::move(destination));
}

} // namespace quorvel
