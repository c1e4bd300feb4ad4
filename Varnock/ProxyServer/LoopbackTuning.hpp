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
