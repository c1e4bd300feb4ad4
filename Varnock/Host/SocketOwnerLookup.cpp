/*
 * Identifies which local process owns a loopback TCP connection on Linux. Socket records (inode,
 * uid, ports, state) come from netlink SOCK_DIAG, either an exact 4-tuple lookup or a
 * port-filtered dump, or else from parsed /proc/net/tcp and tcp6 text. Their inodes then go to
 * scanSocketOwners, which reads /proc/PID/fd links in an order set by the preferred pids and,
 * optionally, a ProcessSocketIndex built earlier by buildProcessSocketIndex. processIdentity then
 * describes a chosen pid from its exe link, comm and Flatpak info. The functions share no state;
 * each call opens its own netlink socket or `procRoot` descriptor.
 */
#include "Varnock/Host/SocketOwnerLookup.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_set>

namespace quorvel {

namespace {

// Sockets that can still carry traffic: not listening, not in TIME_WAIT (which has no inode).
constexpr uint32_t kConnectedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) |
                                      (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE) |
                                      (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

// A real .flatpak-info is a few hundred bytes.
constexpr std::size_t kMaxFlatpakInfoSize = 64 * 1024;

// Owns one descriptor and closes it on destruction; release() gives ownership away, as is done
// when fdopendir hands it to a DIR that closedir will close.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { if (fd_ >= 0) ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
private:
    int fd_;
};

// Each comparison is two ops: the first holds the opcode, with jumps that portFilter fills in
// later, and the second carries the port in its third field as the operand.
void appendPortComparison(std::vector<inet_diag_bc_op>& code, uint8_t op, uint16_t port) {
    code.push_back({op, 0, 0});
    code.push_back({0, 0, port});
}

// Bytecode accepting sockets whose source port is `local` and, when given, whose destination
// port is `remote`. Each test is a pair of GE/LE comparisons (S_EQ/D_EQ need kernel 4.16+).
// A failed comparison jumps past the end plus 4 bytes, which the kernel reads as "reject".
std::vector<inet_diag_bc_op> portFilter(uint16_t local, std::optional<uint16_t> remote) {
    std::vector<inet_diag_bc_op> code;
    appendPortComparison(code, INET_DIAG_BC_S_GE, local);
    appendPortComparison(code, INET_DIAG_BC_S_LE, local);
    if (remote) {
        appendPortComparison(code, INET_DIAG_BC_D_GE, *remote);
        appendPortComparison(code, INET_DIAG_BC_D_LE, *remote);
    }
    // Program length in bytes; inet_diag_bc_op is 4 bytes, so with a remote port 8 ops make 32.
    const auto total = static_cast<uint16_t>(code.size() * sizeof(inet_diag_bc_op));
    for (std::size_t i = 0; i < code.size(); i += 2) {
        // Bytes from this comparison to the end of the program.
        const auto remaining = static_cast<uint16_t>(total - i * sizeof(inet_diag_bc_op));
        // A passed test skips this op and its operand, landing on the next comparison or exactly
        // at the end, which means accept.
        code[i].yes = 2 * sizeof(inet_diag_bc_op);
        // With 32 bytes in all, the four comparisons get no = 36, 28, 20 and 12, each pointing 4
        // bytes past the end.
        code[i].no = static_cast<uint16_t>(remaining + 4);
    }
    return code;
}

// Sends one SOCK_DIAG request and collects the matching replies; false with errno set when
// the kernel refuses. ENOENT from an exact lookup means "no such socket", not a refusal.
bool netlinkRequest(const inet_diag_req_v2& diag, bool dump, const std::vector<inet_diag_bc_op>& code,
                    const std::function<void(const inet_diag_msg&)>& onSocket) {
    // Datagram netlink socket; FileDescriptor closes it on every return path below.
    FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return false;
    // One-second receive timeout, so a silent kernel makes recv fail and the call report false
    // instead of hanging.
    timeval timeout{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const std::size_t codeBytes = code.size() * sizeof(inet_diag_bc_op);
    // Only the dump carries a bytecode attribute; the exact lookup passes an empty program and
    // sends the bare request.
    const std::size_t attrLength = codeBytes ? RTA_LENGTH(codeBytes) : 0;
    const std::size_t messageLength = NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + RTA_ALIGN(attrLength);
    // Zero-filled so the alignment padding after the request and the attribute is sent as zeros.
    std::vector<char> request(NLMSG_ALIGN(messageLength), 0);

    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<uint32_t>(messageLength);
    header->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), &diag, sizeof diag);
    if (codeBytes) {
        // The attribute starts where the aligned request body ends, which is what NLMSG_LENGTH of
        // the body gives.
        auto* attr = reinterpret_cast<rtattr*>(request.data() + NLMSG_LENGTH(sizeof(inet_diag_req_v2)));
        attr->rta_type = INET_DIAG_REQ_BYTECODE;
        attr->rta_len = static_cast<unsigned short>(attrLength);
        std::memcpy(RTA_DATA(attr), code.data(), codeBytes);
    }

    // A zeroed nl_pid addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    iovec iov{request.data(), messageLength};
    msghdr message{};
    message.msg_name = &kernel;
    message.msg_namelen = sizeof kernel;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // Only EINTR is retried; any other send error returns false with errno left as sendmsg set it.
    while (::sendmsg(fd.get(), &message, 0) < 0) {
        if (errno != EINTR) return false;
    }

    // Aligned so the header casts below are valid; a dump can span several datagrams, each holding
    // several messages.
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t received = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (received < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-length read ends collection as a success with whatever was gathered.
        if (received == 0) return true;
        auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
        auto length = static_cast<unsigned int>(received);
        for (; NLMSG_OK(reply, length); reply = NLMSG_NEXT(reply, length)) {
            if (reply->nlmsg_type == NLMSG_DONE) return true;
            if (reply->nlmsg_type == NLMSG_ERROR) {
                auto* error = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(reply));
                // Only for exact lookups is ENOENT an empty answer; a dump reporting it still
                // fails.
                if (!dump && error->error == -ENOENT) return true;
                // A zero error code still ends the request as a failure, reported as EPROTO.
                errno = error->error ? -error->error : EPROTO;
                return false;
            }
            if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            // Messages too short for an inet_diag_msg are skipped rather than read past their end.
            if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            onSocket(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(reply)));
        }
        if (!dump) return true;  // an exact lookup answers with one message
    }
}

// Keeps the sockets with these ports, connected.
std::function<void(const inet_diag_msg&)> collectMatching(uint16_t localPort, std::optional<uint16_t> remotePort,
                                                          std::vector<TCPSocketRecord>& out) {
    // Captures `out` by reference; it is only called inside netlinkRequest, while the caller's
    // vector still exists.
    return [localPort, remotePort, &out](const inet_diag_msg& entry) {
        TCPSocketRecord record;
        record.inode = entry.idiag_inode;
        record.uid = entry.idiag_uid;
        record.localPort = ntohs(entry.id.idiag_sport);
        record.remotePort = ntohs(entry.id.idiag_dport);
        record.state = entry.idiag_state;
        // The kernel filtered already; checking again keeps a misread filter from matching.
        if (record.inode == 0 || record.localPort != localPort) return;
        if (remotePort && record.remotePort != *remotePort) return;
        // States above 31 would overflow the shift, so they are rejected before testing the mask.
        if (record.state > 31 || !(kConnectedStates & (1u << record.state))) return;
        out.push_back(record);
    };
}

// Without a states argument, only the connected states are asked for.
inet_diag_req_v2 diagRequest(int family, uint32_t states = kConnectedStates) {
    inet_diag_req_v2 diag{};
    diag.sdiag_family = static_cast<uint8_t>(family);
    diag.sdiag_protocol = IPPROTO_TCP;
    diag.idiag_states = states;
    // Marks the cookie as unknown so the exact lookup matches by address and ports alone.
    diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return diag;
}

// The socket with exactly this 4-tuple: a hash lookup in the kernel, microseconds.
bool netlinkExact(int family, const void* loopback, std::size_t addressSize, uint16_t localPort, uint16_t remotePort,
                  std::vector<TCPSocketRecord>& out) {
    // The local port is the client's (source) port and the remote one the port it connected to;
    // both ends sit on the same loopback address.
    inet_diag_req_v2 diag = diagRequest(family);
    diag.id.idiag_sport = htons(localPort);
    diag.id.idiag_dport = htons(remotePort);
    std::memcpy(diag.id.idiag_src, loopback, addressSize);
    std::memcpy(diag.id.idiag_dst, loopback, addressSize);
    return netlinkRequest(diag, false, {}, collectMatching(localPort, remotePort, out));
}

// Every socket of the family with these ports. The kernel walks its whole connection hash
// table for this (milliseconds on a machine with much memory), so it is the last resort.
bool netlinkDump(int family, uint16_t localPort, std::optional<uint16_t> remotePort,
                 std::vector<TCPSocketRecord>& out) {
    // The kernel applies the port bytecode during the dump; collectMatching then checks each reply
    // again.
    return netlinkRequest(diagRequest(family), true, portFilter(localPort, remotePort),
                          collectMatching(localPort, remotePort, out));
}

// Accepts only a string that is entirely hex digits; "" and "1G" both give nullopt.
std::optional<uint64_t> parseHex(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Same rule in base 10, so "12x" or an empty field is rejected instead of read as 12 or 0.
std::optional<uint64_t> parseDecimal(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "0100007F:9C42" -> 0x9C42
std::optional<uint16_t> portOfAddress(std::string_view address) {
    // The port is whatever follows the last colon; a missing colon or a value above 0xFFFF gives
    // nullopt.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parseHex(address.substr(colon + 1));
    if (!port || *port > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(*port);
}

// Splits on runs of spaces and tabs and drops empty fields, so the leading padding of /proc rows
// does not shift column indexes.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Reads in 64 KiB chunks until end of file, retrying EINTR; on failure `out` may hold a partial
// read.
bool readWholeFile(int dirfd, const char* path, std::string& out) {
    FileDescriptor fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// A file inside another process's root (a sandbox it controls): opened without blocking (a
// FIFO would hang here), read only when it is a plain file, and only its first `limit` bytes.
bool readPlainFilePrefix(const char* path, std::size_t limit, std::string& out) {
    // O_NOFOLLOW refuses a symlink as the last component, and fstat checks the opened descriptor
    // itself, so the file checked is the file read.
    FileDescriptor fd(::openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    out.clear();
    char buffer[8192];
    // A longer file still returns true, holding only its first `limit` bytes.
    while (out.size() < limit) {
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Only all-digit names give a pid, so ".", ".." and "self" are skipped, and so are 0 and values
// beyond a signed 32-bit pid.
std::optional<pid_t> pidOfName(const char* name) {
    auto value = parseDecimal(name);
    if (!value || *value == 0 || *value > 0x7FFFFFFF) return std::nullopt;
    return static_cast<pid_t>(*value);
}

// `instance` is the directory-entry inode of /proc/PID, compared with the index to tell a reused
// pid apart.
struct ListedProcess {
    pid_t pid;
    uint64_t instance;
};

// The processes under /proc, with the inode of each one's folder.
std::vector<ListedProcess> listProcesses(int procFd) {
    std::vector<ListedProcess> processes;
    // Opening "." yields a separate descriptor, so closedir below never closes the caller's
    // procFd.
    FileDescriptor listing(::openat(procFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() >= 0 ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return processes;
    // Ownership moves to the DIR only after fdopendir succeeds; on failure FileDescriptor closes
    // it.
    listing.release();
    while (dirent* entry = ::readdir(dir)) {
        if (auto pid = pidOfName(entry->d_name)) processes.push_back({*pid, entry->d_ino});
    }
    ::closedir(dir);
    return processes;
}

// /proc/PID belongs to the process's user (to root when it is not dumpable).
std::optional<uid_t> folderOwner(int procFd, pid_t pid) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    struct stat owner {};
    // Stats the /proc/PID directory itself; a vanished process gives nullopt.
    if (::fstatat(procFd, name, &owner, 0) != 0) return std::nullopt;
    return owner.st_uid;
}

// Calls `onSocket(inode, descriptor name)` for each socket the process holds until it returns true.
// False when the descriptor folder can't be opened: gone, or not ours to read.
template <typename OnSocket>
bool readSocketInodes(int procFd, pid_t pid, std::size_t& fds, std::size_t& sockets, OnSocket&& onSocket) {
    static constexpr std::string_view kSocketPrefix = "socket:[";
    char path[32];
    // `fds` and `sockets` are the caller's counters and are only ever increased here.
    std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
    FileDescriptor fdFolder(::openat(procFd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdFolder.get() < 0) return false;
    DIR* dir = ::fdopendir(fdFolder.get());
    // If fdopendir fails, fdFolder still owns the descriptor and closes it.
    if (!dir) return false;
    const int dirfd = fdFolder.release();
    char link[64];
    while (dirent* entry = ::readdir(dir)) {
        // Skips "." and ".." (and any other dot name), so only descriptor numbers are counted.
        if (entry->d_name[0] == '.') continue;
        ++fds;
        // Room for 63 bytes plus a terminator; a socket link such as "socket:[12345]" is far
        // shorter.
        ssize_t length = ::readlinkat(dirfd, entry->d_name, link, sizeof link - 1);
        // A link must be longer than the prefix, start with it and end in ']'; anything else, such
        // as a file or pipe, is counted as a descriptor only.
        if (length <= static_cast<ssize_t>(kSocketPrefix.size()) ||
            std::string_view(link, kSocketPrefix.size()) != kSocketPrefix || link[length - 1] != ']') {
            continue;
        }
        ++sockets;
        // For "socket:[12345]" (length 14) the digits are the 5 bytes between the prefix and the
        // bracket, giving 12345.
        auto inode = parseDecimal(std::string_view(link + kSocketPrefix.size(),
                                                   static_cast<std::size_t>(length) - kSocketPrefix.size() - 1));
        if (inode && onSocket(*inode, entry->d_name)) break;
    }
    ::closedir(dir);
    return true;
}

} // namespace

TCPSocketLookup netlinkTCPSockets(uint16_t localPort, std::optional<uint16_t> remotePort) {
    TCPSocketLookup lookup;
    // Takes errno immediately after the failed call and drops any partial matches, so a refused
    // lookup never carries sockets.
    auto refuse = [&] {
        lookup.refused = true;
        lookup.error = errno;
        lookup.sockets.clear();
        return lookup;
    };
    if (remotePort) {
        // The proxy listens on 127.0.0.1, so its clients connect from there (v4-mapped IPv6
        // clients included: the kernel keeps them with the IPv4 sockets); ::1 for completeness.
        const in_addr v4 = {htonl(INADDR_LOOPBACK)};
        // IPv6 is asked only when IPv4 found nothing; either refusal ends the lookup.
        if (!netlinkExact(AF_INET, &v4, sizeof v4, localPort, *remotePort, lookup.sockets)) return refuse();
        if (lookup.sockets.empty() &&
            !netlinkExact(AF_INET6, &in6addr_loopback, sizeof in6addr_loopback, localPort, *remotePort, lookup.sockets)) {
            return refuse();
        }
        return lookup;
    }
    // Reached only without a remote port: dumps IPv4, then IPv6 only if IPv4 had no match.
    for (int family : {AF_INET, AF_INET6}) {
        if (!netlinkDump(family, localPort, remotePort, lookup.sockets)) return refuse();
        if (!lookup.sockets.empty()) break;
    }
    return lookup;
}

namespace {
std::vector<TCPSocketRecord> parseProcNetTCPRows(std::string_view text, uint16_t localPort,
                                                 std::optional<uint16_t> remotePort, uint32_t states, std::size_t* rows) {
    std::vector<TCPSocketRecord> out;
    std::size_t seen = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(position, end - position);
        position = end + 1;
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        auto columns = fields(line);
        // Data rows start with "N:"; the header row's first field "sl" lacks the colon and is
        // dropped here.
        if (columns.size() < 10 || columns[0].empty() || columns[0].back() != ':') continue;
        if (!parseDecimal(columns[0].substr(0, columns[0].size() - 1))) continue;
        // Counts every well-formed data row, matching or not.
        ++seen;
        auto local = portOfAddress(columns[1]);
        auto remote = portOfAddress(columns[2]);
        // The state is hex in the table, e.g. "01" is TCP_ESTABLISHED and "0A" is TCP_LISTEN.
        auto state = parseHex(columns[3]);
        auto uid = parseDecimal(columns[7]);
        auto inode = parseDecimal(columns[9]);
        if (!local || !remote || !state || !uid || !inode || *inode == 0) continue;
        if (*state > 31 || !(states & (1u << *state))) continue;
        if (*local != localPort || (remotePort && *remote != *remotePort)) continue;
        // The uid is narrowed to the record's 32-bit field.
        out.push_back({*inode, static_cast<uint32_t>(*uid), *local, *remote, static_cast<int>(*state)});
    }
    if (rows) *rows = seen;
    return out;
}
} // namespace

std::vector<TCPSocketRecord> parseProcNetTCP(std::string_view text, uint16_t localPort,
                                             std::optional<uint16_t> remotePort, std::size_t* rows) {
    // Connected states only: listeners and TIME_WAIT rows are left out.
    return parseProcNetTCPRows(text, localPort, remotePort, kConnectedStates, rows);
}

std::vector<TCPSocketRecord> parseProcNetTCPListeners(std::string_view text, uint16_t port) {
    // Only LISTEN rows, with no remote port test.
    return parseProcNetTCPRows(text, port, std::nullopt, 1u << TCP_LISTEN, nullptr);
}

namespace {

/// Hands the text of /proc/net/tcp and tcp6 below `procRoot` to `take`; `lookup` records
/// whether neither could be read, and the last error otherwise seen.
template <typename Take>
void readProcNetTCPTables(const std::string& procRoot, TCPSocketLookup& lookup, Take take) {
    bool anyRead = false;
    // Both tables are always read, even after one already yielded matches.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::string text;
        if (!readWholeFile(AT_FDCWD, (procRoot + table).c_str(), text)) {
            lookup.error = errno;
            continue;
        }
        anyRead = true;
        take(std::string_view(text));
    }
    // Refused only when both tables failed; a single readable table clears the error from the
    // other.
    lookup.refused = !anyRead;
    if (anyRead) lookup.error = 0;
}

} // namespace

TCPSocketLookup listeningTCPSockets(uint16_t port, const std::string& procRoot) {
    TCPSocketLookup lookup;
    auto keep = [&](const inet_diag_msg& entry) {
        // Listeners have no peer, so the remote port is recorded as 0.
        TCPSocketRecord record{entry.idiag_inode, entry.idiag_uid, ntohs(entry.id.idiag_sport), 0, entry.idiag_state};
        if (record.inode != 0 && record.localPort == port && record.state == TCP_LISTEN) lookup.sockets.push_back(record);
    };
    const auto filter = portFilter(port, std::nullopt);
    // Both families must answer over netlink; if either refuses, /proc is used for both.
    if (netlinkRequest(diagRequest(AF_INET, 1u << TCP_LISTEN), true, filter, keep) &&
        netlinkRequest(diagRequest(AF_INET6, 1u << TCP_LISTEN), true, filter, keep)) {
        return lookup;
    }
    // Drops IPv4 results from a half-failed netlink attempt so /proc rows are not added twice.
    lookup.sockets.clear();
    readProcNetTCPTables(procRoot, lookup, [&](std::string_view text) {
        auto found = parseProcNetTCPListeners(text, port);
        lookup.sockets.insert(lookup.sockets.end(), found.begin(), found.end());
    });
    return lookup;
}

TCPSocketLookup procNetTCPSockets(uint16_t localPort, std::optional<uint16_t> remotePort,
                                  const std::string& procRoot) {
    TCPSocketLookup lookup;
    readProcNetTCPTables(procRoot, lookup, [&](std::string_view text) {
        std::size_t rows = 0;
        auto found = parseProcNetTCP(text, localPort, remotePort, &rows);
        // Row counts from both tables are summed.
        lookup.rows += rows;
        lookup.sockets.insert(lookup.sockets.end(), found.begin(), found.end());
    });
    return lookup;
}

std::optional<std::unordered_set<uint64_t>> tcpSocketInodes(const std::string& procRoot) {
    std::unordered_set<uint64_t> inodes;
    auto keep = [&](const inet_diag_msg& entry) {
        if (entry.idiag_inode != 0) inodes.insert(entry.idiag_inode);
    };
    // Listeners are included because a process holding only a listening socket counts as a TCP
    // holder too.
    const uint32_t states = kConnectedStates | (1u << TCP_LISTEN);
    if (netlinkRequest(diagRequest(AF_INET, states), true, {}, keep) &&
        netlinkRequest(diagRequest(AF_INET6, states), true, {}, keep)) {
        return inodes;
    }
    inodes.clear();
    bool anyRead = false;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::string text;
        if (!readWholeFile(AT_FDCWD, (procRoot + table).c_str(), text)) continue;
        anyRead = true;
        std::size_t position = 0;
        while (position < text.size()) {
            auto end = text.find('\n', position);
            if (end == std::string::npos) end = text.size();
            auto columns = fields(std::string_view(text).substr(position, end - position));
            position = end + 1;
            if (columns.size() < 10 || columns[0].empty() || columns[0].back() != ':') continue;
            // The fallback reads only the inode column and keeps rows of any state.
            if (auto inode = parseDecimal(columns[9]); inode && *inode != 0) inodes.insert(*inode);
        }
    }
    // An empty set means readable tables with no sockets; nullopt means neither netlink nor either
    // table answered.
    if (!anyRead) return std::nullopt;
    return inodes;
}

ProcessSocketIndex buildProcessSocketIndex(const std::string& procRoot,
                                           const std::unordered_set<uint64_t>* tcpInodes) {
    ProcessSocketIndex index;
    FileDescriptor proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An unreadable procRoot yields an empty index, which makes every process look fresh to
    // scanSocketOwners.
    if (proc.get() < 0) return index;
    // Asking each socket costs about what reading its link does; a dump of every TCP socket
    // walks the kernel's whole connection table, TIME_WAIT included (tens of milliseconds
    // after a load test), so it is only the fallback.
    std::optional<std::unordered_set<uint64_t>> dumped;
    bool attributeMissing = false;
    // Decides in order: the caller's set; else each socket's protocol attribute; else, once the
    // attribute proves unsupported, one cached dump of every TCP inode.
    auto isTCP = [&](pid_t pid, uint64_t inode, const char* descriptor) {
        if (tcpInodes) return tcpInodes->count(inode) != 0;
        if (!attributeMissing) {
            const std::string path = procRoot + "/" + std::to_string(pid) + "/fd/" + descriptor;
            char protocol[32];
            // The path goes through the /proc descriptor link, so the attribute read is that of
            // the socket itself.
            ssize_t length = ::getxattr(path.c_str(), "system.sockprotoname", protocol, sizeof protocol - 1);
            if (length > 0) {
                // strnlen stops at any terminating NUL inside the returned bytes.
                const std::string_view name(protocol, ::strnlen(protocol, static_cast<std::size_t>(length)));
                return name == "TCP" || name == "TCPv6";
            }
            // Other errors, such as the descriptor vanishing, count this socket as not TCP but
            // keep using the attribute for later ones.
            if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP) return false;  // closed meanwhile
            attributeMissing = true;
        }
        // A refused dump becomes an empty set, so from then on no socket counts as TCP.
        if (!dumped) dumped = tcpSocketInodes(procRoot).value_or(std::unordered_set<uint64_t>{});
        return dumped->count(inode) != 0;
    };
    std::size_t sockets = 0;
    for (const auto& process : listProcesses(proc.get())) {
        ProcessSocketIndex::Entry entry;
        entry.instance = process.instance;
        // uid 0 when the folder vanished before it could be stat'd.
        entry.uid = folderOwner(proc.get(), process.pid).value_or(0);
        // The callback stops at the first TCP socket, so holdsTCPSocket ends true exactly when one
        // was found; an unreadable fd folder leaves it false.
        readSocketInodes(proc.get(), process.pid, index.fds, sockets, [&](uint64_t inode, const char* descriptor) {
            entry.holdsTCPSocket = isTCP(process.pid, inode, descriptor);
            return entry.holdsTCPSocket;
        });
        index.processes[process.pid] = entry;
    }
    return index;
}

SocketOwnerScan scanSocketOwners(const std::vector<uint64_t>& inodes, const std::vector<pid_t>& preferred,
                                 pid_t excluded, const std::function<bool(pid_t)>& visit,
                                 std::optional<uid_t> ownerUid, const std::string& procRoot,
                                 const ProcessSocketIndex* index) {
    SocketOwnerScan scan;
    // No inodes means nothing can match; all counters stay zero.
    if (inodes.empty()) return scan;
    FileDescriptor proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return scan;

    // Scans one process; true when the scan is over (`visit` accepted it).
    auto scanProcess = [&](pid_t pid) {
        bool holds = false;
        // `holds` is overwritten per socket, so it ends true only when the walk stopped on a
        // match.
        const bool readable = readSocketInodes(proc.get(), pid, scan.fds, scan.sockets, [&](uint64_t inode, const char*) {
            holds = std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
            return holds;
        });
        // Unreadable or vanished processes are not counted in `pids`.
        if (!readable) return false;
        ++scan.pids;
        if (!holds) return false;
        // The excluded process is recorded in `skipped` and never passed to `visit`.
        if (pid == excluded) {
            scan.skipped.push_back(pid);
            return false;
        }
        return visit(pid);
    };
    auto scanGroup = [&](const std::vector<pid_t>& pids, OwnerScanPass pass) {
        for (pid_t pid : pids) {
            if (scanProcess(pid)) {
                scan.foundIn = pass;
                return true;
            }
        }
        return false;
    };

    // Known owners first, before /proc is even listed: most connections come from a browser
    // process that opened the previous ones.
    std::unordered_set<pid_t> seen;
    std::vector<pid_t> known;
    for (pid_t pid : preferred) {
        // Drops non-positive pids, duplicates and the excluded pid; `seen` also keeps the listing
        // below from scanning these again.
        if (pid > 0 && pid != excluded && seen.insert(pid).second) known.push_back(pid);
    }
    if (scanGroup(known, OwnerScanPass::preferred)) return scan;

    // With an index, a process started since it was built (an application opening its first
    // connection) or one that held TCP sockets then (a long-running client) is far likelier
    // than the hundreds of others. This process's own descriptors go last: it is never the owner.
    std::vector<pid_t> fresh, network, networkOtherUser;
    std::vector<std::pair<pid_t, std::optional<uid_t>>> rest;  // with the uid the index knows
    bool selfListed = false;
    for (const auto& process : listProcesses(proc.get())) {
        if (seen.count(process.pid)) continue;
        if (process.pid == excluded) {
            selfListed = true;
            continue;
        }
        if (index) {
            auto indexed = index->processes.find(process.pid);
            // A pid missing from the index, or present with another directory inode (a reused
            // pid), is treated as new.
            if (indexed == index->processes.end() || indexed->second.instance != process.instance) {
                fresh.push_back(process.pid);
                continue;
            }
            // Without an ownerUid every process counts as the owner's.
            const bool same = !ownerUid || indexed->second.uid == *ownerUid;
            if (indexed->second.holdsTCPSocket) {
                (same ? network : networkOtherUser).push_back(process.pid);
            } else {
                rest.emplace_back(process.pid, indexed->second.uid);
            }
            continue;
        }
        rest.emplace_back(process.pid, std::nullopt);
    }
    // Network holders of the owner's uid are scanned before those of other users.
    network.insert(network.end(), networkOtherUser.begin(), networkOtherUser.end());
    if (scanGroup(fresh, OwnerScanPass::fresh) || scanGroup(network, OwnerScanPass::network)) return scan;

    // Everything else, owner's processes first (the index may be stale: a process that held no
    // TCP socket then may hold this one now).
    std::vector<pid_t> sameUser, others;
    for (const auto& [pid, indexedUid] : rest) {
        // Uses the index's uid when known, else stats the folder; a vanished folder gives nullopt,
        // which never equals ownerUid, so it goes to `others`.
        const bool same = !ownerUid || (indexedUid ? *indexedUid : folderOwner(proc.get(), pid)) == ownerUid;
        (same ? sameUser : others).push_back(pid);
    }
    if (scanGroup(sameUser, OwnerScanPass::full) || scanGroup(others, OwnerScanPass::full)) return scan;
    // Scanning the excluded process only adds it to `pids` and, if it holds a socket, to
    // `skipped`; it is never visited.
    if (selfListed) scanProcess(excluded);
    return scan;
}

std::optional<std::vector<uint64_t>> socketInodesOf(pid_t pid, const std::string& procRoot) {
    FileDescriptor proc(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (proc.get() < 0) return std::nullopt;
    std::vector<uint64_t> inodes;
    std::size_t fds = 0, sockets = 0;
    // The callback never stops the walk, so every socket inode is collected; the counters are
    // discarded.
    if (!readSocketInodes(proc.get(), pid, fds, sockets, [&](uint64_t inode, const char*) {
            inodes.push_back(inode);
            return false;
        })) {
        return std::nullopt;
    }
    return inodes;
}

ProcessIdentity processIdentity(pid_t pid, const std::string& procRoot) {
    ProcessIdentity identity;
    const std::string base = procRoot + "/" + std::to_string(pid);
    char buffer[4096];
    // One byte is kept spare in the buffer; a failed or empty readlink leaves executablePath
    // empty.
    ssize_t length = ::readlink((base + "/exe").c_str(), buffer, sizeof buffer - 1);
    if (length > 0) {
        std::string path(buffer, static_cast<std::size_t>(length));
        static constexpr std::string_view kDeleted = " (deleted)";
        // The kernel appends " (deleted)" when the binary was removed; it is cut so the path
        // compares with the file's name.
        if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
            path.resize(path.size() - kDeleted.size());
        }
        identity.executablePath = std::move(path);
    }
    std::string comm;
    if (readWholeFile(AT_FDCWD, (base + "/comm").c_str(), comm)) {
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
        identity.command = std::move(comm);
    }
    // Flatpak sandboxes carry their application id; the executable path inside them says little.
    std::string info;
    // The path goes through /proc/PID/root into the process's own filesystem view; FIFOs, symlinks
    // and oversized files are not read in full.
    if (readPlainFilePrefix((base + "/root/.flatpak-info").c_str(), kMaxFlatpakInfoSize, info)) {
        bool inApplication = false;
        std::size_t position = 0;
        while (position < info.size()) {
            auto end = info.find('\n', position);
            if (end == std::string::npos) end = info.size();
            std::string_view line(info.data() + position, end - position);
            position = end + 1;
            if (!line.empty() && line.front() == '[') {
                // Any header line toggles the section; a "name=" line counts only while inside
                // "[Application]".
                inApplication = line.substr(0, 13) == "[Application]";
                continue;
            }
            if (inApplication && line.substr(0, 5) == "name=") {
                identity.flatpakId = std::string(line.substr(5));
                // The first "name=" in that section wins, and the rest of the file is not read.
                break;
            }
        }
    }
    return identity;
}

} // namespace quorvel
