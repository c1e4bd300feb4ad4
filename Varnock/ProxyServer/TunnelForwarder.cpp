#include "Varnock/ProxyServer/TunnelForwarder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Varnock/ProxyServer/ProxyHTTPHandler.hpp"

namespace quorvel {

namespace {
// Rounds of work one pump may do before yielding to the loop's other connections.
constexpr int pumpBudget = 16;
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
} // namespace

TunnelForwarder::TunnelForwarder(std::shared_ptr<ProxyHTTPHandler> client, asio::ip::tcp::socket upstream)
    : client_(std::move(client)), upstream_(std::move(upstream)) {}

TunnelForwarder::~TunnelForwarder() {
    for (Direction* d : {&up_, &down_})
        for (int& fd : d->pipe)
            if (fd >= 0) ::close(fd);
    if (holdsPipeBudget_) client_->server().descriptors.giveTunnel();
}

bool TunnelForwarder::start(std::string firstBytes) {
    auto& clientSocket = client_->stream().socket();
    up_.from = &clientSocket;
    up_.to = &upstream_;
    down_.from = &upstream_;
    down_.to = &clientSocket;
    down_.isDownstream = true;
    // The pipes come out of the server's descriptor budget, never past the process's limit.
    auto& server = client_->server();
    holdsPipeBudget_ = server.descriptors.takeTunnel(server.activeChannels.count());
    if (!holdsPipeBudget_) return false;
    for (Direction* d : {&up_, &down_}) {
        if (::pipe2(d->pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
        ::fcntl(d->pipe[1], F_SETPIPE_SZ, pipeCapacity); // the default (64 KiB) serves if refused
        int size = ::fcntl(d->pipe[1], F_GETPIPE_SZ);
        d->capacity = size > 0 ? size_t(size) : 64 * 1024;
    }
    std::error_code error;
    clientSocket.non_blocking(true, error);
    if (!error) upstream_.non_blocking(true, error);
    if (error) return false;
    pump(down_);
    if (firstBytes.empty()) {
        pump(up_);
        return true;
    }
    // Bytes read with the CONNECT head come first; the splice of the client's side waits.
    firstBytes_ = std::move(firstBytes);
    auto writeFirstBytes = [self = shared_from_this()] {
        asio::async_write(self->upstream_, asio::buffer(self->firstBytes_), [self](std::error_code error, size_t size) {
            if (self->closed_) return;
            if (error) return self->close();
            if (auto* record = self->client_->exchange()) record->bytesUp += uint64_t(size);
            self->firstBytes_.clear();
            self->pump(self->up_);
        });
    };
    // Network conditions: they are the client's first bytes, held for the latency.
    if (ThrottleGate* gate = client_->throttle()) {
        up_.firstBytesHeld = true;
        gate->delay(ThrottleDirection::up, std::move(writeFirstBytes));
    } else {
        writeFirstBytes();
    }
    return true;
}

void TunnelForwarder::pump(Direction& d) {
    for (int round = 0; round < pumpBudget; ++round) {
        if (closed_) return;
        bool progressed = false;
        if (d.inPipe > 0 && !d.waitingWrite) {
            ssize_t n = ::splice(d.pipe[0], nullptr, d.to->native_handle(), nullptr, d.inPipe, spliceFlags);
            if (n > 0) {
                d.inPipe -= size_t(n);
                progressed = true;
                if (auto* record = client_->exchange()) (d.isDownstream ? record->bytesDown : record->bytesUp) += uint64_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                awaitWritable(d);
            } else if (!(n < 0 && errno == EINTR)) {
                close(); // the receiving side is gone
                return;
            }
        }
        if (d.readEnded && d.inPipe == 0) {
            // The upstream finished and all it sent reached the client: the tunnel is over.
            if (d.isDownstream) {
                close();
                return;
            }
            // The client finished sending. Its end goes on upstream, so that a client that left
            // altogether is let go as soon as the upstream closes too, while a client that only
            // half-closed still gets the answer.
            if (!d.endPassedOn) {
                d.endPassedOn = true;
                std::error_code ignored;
                d.to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        if (!d.readEnded && d.inPipe < d.capacity && !d.waitingRead) {
            if (ThrottleGate* gate = client_->throttle()) {
                if (!throttledSpliceIn(d, *gate, progressed)) return;
            } else {
                ssize_t n = ::splice(d.from->native_handle(), nullptr, d.pipe[1], nullptr, d.capacity - d.inPipe,
                                     spliceFlags);
                if (!tookIn(d, n, progressed)) return;
            }
        }
        if (!progressed) return;
    }
    // Still busy: let other connections on this loop run, then continue.
    asio::post(client_->loop(), [self = shared_from_this(), &d] { self->pump(d); });
}

bool TunnelForwarder::tookIn(Direction& d, ssize_t n, bool& progressed) {
    if (n > 0) {
        d.inPipe += size_t(n);
        progressed = true;
    } else if (n == 0) {
        d.readEnded = true;
        progressed = true;
    } else if (errno == EAGAIN) {
        // With bytes still in the pipe this may mean the pipe is full; the write side's
        // wake-up pumps again, so only an empty pipe waits for the source.
        if (d.inPipe == 0) awaitReadable(d);
    } else if (errno != EINTR) {
        close();
        return false;
    }
    return true;
}

// Network conditions: the source is read only as far as its direction's bucket allows, and the
// direction's first bytes wait for the added latency before they go on.
bool TunnelForwarder::throttledSpliceIn(Direction& d, ThrottleGate& gate, bool& progressed) {
    const auto direction = d.isDownstream ? ThrottleDirection::down : ThrottleDirection::up;
    const size_t allowed = gate.take(direction, d.capacity - d.inPipe);
    if (allowed == 0) {
        d.waitingRead = true;
        gate.whenRefilled(direction, [self = shared_from_this(), &d] {
            d.waitingRead = false;
            if (!self->closed_) self->pump(d);
        });
        return true;
    }
    ssize_t n = ::splice(d.from->native_handle(), nullptr, d.pipe[1], nullptr, allowed, spliceFlags);
    const int spliceError = errno;
    gate.giveBack(direction, n > 0 ? allowed - size_t(n) : allowed);
    errno = spliceError;
    if (!tookIn(d, n, progressed)) return false;
    if (n > 0 && !d.firstBytesHeld) {
        d.firstBytesHeld = true;
        d.waitingWrite = true;
        gate.delay(direction, [self = shared_from_this(), &d] {
            d.waitingWrite = false;
            if (!self->closed_) self->pump(d);
        });
    }
    return true;
}

void TunnelForwarder::awaitReadable(Direction& d) {
    d.waitingRead = true;
    d.from->async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this(), &d](std::error_code error) {
        d.waitingRead = false;
        // operation_aborted: the tunnel was closed.
        if (self->closed_) return;
        if (error) return self->close();
        self->pump(d);
    });
}

void TunnelForwarder::awaitWritable(Direction& d) {
    d.waitingWrite = true;
    d.to->async_wait(asio::ip::tcp::socket::wait_write, [self = shared_from_this(), &d](std::error_code error) {
        d.waitingWrite = false;
        if (self->closed_) return;
        if (error) return self->close();
        self->pump(d);
    });
}

void TunnelForwarder::close() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    upstream_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    upstream_.close(ignored);
    client_->close();
}

} // namespace quorvel
