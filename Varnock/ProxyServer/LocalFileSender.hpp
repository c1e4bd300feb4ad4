#pragma once

#include <memory>

#include "Varnock/ProxyServer/ForwardRequestContext.hpp"
#include "Varnock/ProxyServer/LocalFiles.hpp"

namespace quorvel {

class ProxyHTTPHandler;

/// A local file rule's answer: the file looked up fresh (LocalFiles), its head with the
/// response-stage header rules, CORS and debug headers as a relayed answer gets them, then its
/// bytes. On a plain connection they go with sendfile straight from the file to the socket; on
/// an intercepted one through TLS in reads of at most the relay's bound. Either way the file is
/// sent only while the client takes it (the relay's back-pressure), so a file of any size holds
/// a bounded amount of memory. A missing, unreadable or refused file is a 404 or 403 answer
/// naming the path, never a close.
///
/// It runs on the client connection's loop and holds the client; its waits (the socket's
/// writability, the client's writable callback) hold it.
class LocalFileSender : public std::enable_shared_from_this<LocalFileSender> {
public:
    /// Writes the whole answer to `client` for the decision's file answer.
    static void send(ProxyHTTPHandler& client, HTTPVersion version, const ForwardRequestContext& context,
                     const LocalFileAnswer& answer);

    LocalFileSender(std::shared_ptr<ProxyHTTPHandler> client, FileDescriptor file, uint64_t offset, uint64_t length,
                    bool keepOpen);

private:
    void sendfileStep();
    void readStep();
    void finish();
    /// The file ended before the promised length, or a read failed: the head is out, so all
    /// that is left is to cut the connection and say why.
    void fail(const std::string& message);
    /// Keeps the log's copy of what was sent (up to its cap) and counts it.
    void capture(uint64_t at, uint64_t size, const char* bytes);

    std::shared_ptr<ProxyHTTPHandler> client_;
    FileDescriptor file_;
    uint64_t offset_;
    uint64_t remaining_;
    bool keepOpen_;
};

} // namespace quorvel
