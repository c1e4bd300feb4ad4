#pragma once

// Linux lookups behind the source-app resolver: which TCP socket has a given port pair, and
// which process holds it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel {

/// One TCP socket found by its ports.
struct TCPSocketRecord {
    uint64_t inode = 0;
    uint32_t uid = 0;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    int state = 0;
    friend bool operator==(const TCPSocketRecord&, const TCPSocketRecord&) = default;
};

/// The result of asking the kernel for sockets.
struct TCPSocketLookup {
    /// The kernel refused the query (no netlink in this sandbox, or the files are unreadable).
    bool refused = false;
    /// errno of the refusal.
    int error = 0;
    /// Connected sockets (no listeners, no TIME_WAIT) whose local port is the client port and,
    /// when given, whose remote port is the proxy port.
    std::vector<TCPSocketRecord> sockets;
    /// Table rows looked at (the /proc path only).
    std::size_t rows = 0;
};

/// Asks netlink SOCK_DIAG for the socket with local port `localPort` and remote port
/// `remotePort` between loopback addresses (127.0.0.1, then ::1): an exact lookup. Without a
/// remote port it dumps every socket with the local port, which is much slower.
TCPSocketLookup netlinkTCPSockets(uint16_t localPort, std::optional<uint16_t> remotePort);

/// The same from /proc/net/tcp and /proc/net/tcp6 below `procRoot`.
TCPSocketLookup procNetTCPSockets(uint16_t localPort, std::optional<uint16_t> remotePort,
                                  const std::string& procRoot = "/proc");

/// Parses the text of /proc/net/tcp or tcp6, keeping the matching connected rows. Rows of any
/// other shape are skipped; `rows` counts the data rows seen.
std::vector<TCPSocketRecord> parseProcNetTCP(std::string_view text, uint16_t localPort,
                                             std::optional<uint16_t> remotePort, std::size_t* rows = nullptr);

/// Listening sockets (IPv4 and IPv6, any address) on `port`, with their owners' uids: one
/// netlink dump, else /proc/net/tcp{,6} below `procRoot`.
TCPSocketLookup listeningTCPSockets(uint16_t port, const std::string& procRoot = "/proc");

/// The listening rows of /proc/net/tcp or tcp6 text with local port `port`.
std::vector<TCPSocketRecord> parseProcNetTCPListeners(std::string_view text, uint16_t port);

/// Inodes of every TCP socket (IPv4 and IPv6, listening or connected) from one netlink dump,
/// else from /proc/net/tcp{,6} below `procRoot`; absent when both are refused.
std::optional<std::unordered_set<uint64_t>> tcpSocketInodes(const std::string& procRoot = "/proc");

/// Which processes held TCP sockets when it was built: one walk of every /proc/PID/fd. It only
/// orders later scans (a process's descriptors are always read again before it counts as an
/// owner), so a stale entry costs time, never a wrong answer.
struct ProcessSocketIndex {
    struct Entry {
        /// Inode of /proc/PID as listed: a new process at a reused pid gets a new one, so the
        /// listing alone tells a reused pid from the process that was indexed.
        uint64_t instance = 0;
        uid_t uid = 0;
        bool holdsTCPSocket = false;
    };
    std::unordered_map<pid_t, Entry> processes;
    /// Descriptors read while building (benchmarks).
    std::size_t fds = 0;
};

/// Walks every process (unreadable ones are indexed as holding nothing) and records whether
/// it holds a TCP socket (IPv4 or IPv6), as each socket's "system.sockprotoname" attribute
/// tells; unix and UDP sockets and other files don't count. With `tcpInodes` (or where the
/// kernel lacks the attribute: then one dump of every TCP socket) membership decides instead.
ProcessSocketIndex buildProcessSocketIndex(const std::string& procRoot = "/proc",
                                           const std::unordered_set<uint64_t>* tcpInodes = nullptr);

/// The pass of a scan that found the accepted owner.
enum class OwnerScanPass {
    none,
    /// The `preferred` pids.
    preferred,
    /// Processes the index does not know: started since it was built.
    fresh,
    /// Processes the index saw holding TCP sockets.
    network,
    /// Every other process.
    full,
};

/// Counters of one scan of /proc/*/fd.
struct SocketOwnerScan {
    std::size_t pids = 0;
    std::size_t fds = 0;
    std::size_t sockets = 0;
    /// Processes that hold one of the sockets but were skipped (this process).
    std::vector<pid_t> skipped;
    OwnerScanPass foundIn = OwnerScanPass::none;
};

/// Walks /proc/*/fd and calls `visit` for every process other than `excluded` that holds one of
/// the socket inodes; stops when `visit` returns true. Listing a process's descriptors costs
/// microseconds per descriptor, so the likely owners go first: the `preferred` pids; with an
/// `index`, the processes it does not know (new ones), then those it saw holding TCP sockets;
/// then the processes of the sockets' owner (`ownerUid`), then the rest, `excluded` last.
/// Processes that vanish or cannot be read are skipped.
SocketOwnerScan scanSocketOwners(const std::vector<uint64_t>& inodes, const std::vector<pid_t>& preferred,
                                 pid_t excluded, const std::function<bool(pid_t)>& visit,
                                 std::optional<uid_t> ownerUid = std::nullopt, const std::string& procRoot = "/proc",
                                 const ProcessSocketIndex* index = nullptr);

/// Inodes of every socket `pid` holds (any kind), from one listing of /proc/PID/fd; absent when
/// the process is gone or unreadable.
std::optional<std::vector<uint64_t>> socketInodesOf(pid_t pid, const std::string& procRoot = "/proc");

/// What /proc says about a process.
struct ProcessIdentity {
    /// /proc/PID/exe, without a " (deleted)" suffix; empty when unreadable.
    std::string executablePath;
    /// /proc/PID/comm without its line feed; empty when unreadable.
    std::string command;
    /// The Flatpak application id from /proc/PID/root/.flatpak-info, when sandboxed.
    std::string flatpakId;
};

ProcessIdentity processIdentity(pid_t pid, const std::string& procRoot = "/proc");

} // namespace quorvel
