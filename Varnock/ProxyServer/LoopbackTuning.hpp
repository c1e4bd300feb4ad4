#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvel {

/// Plain Reno congestion control for a socket whose peer is on this machine. Loopback knows
/// no loss and no queueing, and a pacing algorithm (BBR, which paces with kernel timers when
/// no fq qdisc does it) only holds loopback transfers back. Reno is open to every user;
/// a refusal leaves the system's choice in place.
inline void useLoopbackCongestionControl(int socket) {
    static constexpr char reno[] = "reno";
    ::setsockopt(socket, IPPROTO_TCP, TCP_CONGESTION, reno, sizeof reno - 1);
}

} // namespace quorvel

namespace quorvel {

/// TCP keep-alive probes after a minute of silence, every 10 s, 6 unanswered ones drop the
/// connection: tunnels and streamed responses have no idle timeout (a quiet WebSocket or a
/// paused download is normal), so a peer that vanished is found out this way in about 2 min.
inline void enableTCPKeepAlive(int socket) {
    int on = 1, idle = 60, interval = 10, count = 6;
    ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

} // namespace quorvel
