#pragma once

#include <asio.hpp>

#include <sys/types.h>

#include <memory>

namespace quorvel {

class ProxyHTTPHandler;
class ThrottleGate;

/// The raw two-way relay of a CONNECT tunnel between the client connection and its upstream.
///
/// Each direction moves bytes socket → pipe → socket with splice(2), so they never pass
/// through user space. The pipe is the direction's bounded queue (256 KiB: larger pipes count against the
/// user's pipe budget, fs.pipe-user-pages-soft, and gain no speed): while it is
/// full the source is not read, so a slow reader holds back a fast writer instead of making
/// the proxy buffer without limit. Order and content of the bytes are unchanged.
///
/// Ends: when the upstream finishes, what is already in its pipe still reaches the client,
/// then both sides close. A client that only shuts down its sending side keeps the tunnel open
/// (nothing is passed upstream) until one side closes completely. Any error closes both.
/// Both sockets live on the client connection's loop. The tunnel holds the client strongly;
/// the client refers back to it weakly through its close hook.
class TunnelForwarder : public std::enable_shared_from_this<TunnelForwarder> {
public:
    TunnelForwarder(std::shared_ptr<ProxyHTTPHandler> client, asio::ip::tcp::socket upstream);
    ~TunnelForwarder();
    TunnelForwarder(const TunnelForwarder&) = delete;
    TunnelForwarder& operator=(const TunnelForwarder&) = delete;

    /// Starts relaying both ways, upstream after `firstBytes` (what the client sent along with
    /// its CONNECT head); false if the relay could not be set up.
    bool start(std::string firstBytes = {});
    /// Closes both sides (idempotent).
    void close();

    /// Capacity asked for each direction's pipe.
    static constexpr int pipeCapacity = 256 * 1024;

private:
    struct Direction {
        asio::ip::tcp::socket* from = nullptr;
        asio::ip::tcp::socket* to = nullptr;
        int pipe[2] = {-1, -1};
        size_t capacity = 0;
        size_t inPipe = 0;
        bool readEnded = false;
        bool endPassedOn = false;  ///< the source's end of stream was passed to the receiving side
        bool waitingRead = false;
        bool waitingWrite = false;
        bool isDownstream = false; ///< upstream → client
        bool firstBytesHeld = false; ///< network conditions: the first bytes waited for the latency
    };

    void pump(Direction& direction);
    /// What a splice into the pipe gave (`n`); false when the tunnel closed.
    bool tookIn(Direction& direction, ssize_t n, bool& progressed);
    bool throttledSpliceIn(Direction& direction, ThrottleGate& gate, bool& progressed);
    void awaitReadable(Direction& direction);
    void awaitWritable(Direction& direction);

    std::shared_ptr<ProxyHTTPHandler> client_;
    asio::ip::tcp::socket upstream_;
    Direction up_, down_;
    std::string firstBytes_; ///< written upstream before the client's side is spliced
    bool closed_ = false;
    bool holdsPipeBudget_ = false; ///< the pipes are counted in the server's descriptor budget
};

} // namespace quorvel
