#pragma once

// Finds the client application behind a proxied TCP connection from its two port numbers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct DesktopEntry;

/// The application behind one client connection, and how that was found out.
struct SourceAppResolution {
    /// The application's name as the source-app policy tests it; absent when unresolved.
    std::optional<std::string> appName;
    /// Which path matched or why none did, e.g. "netlink=matched,pid=42,…" or "clientPort=missing".
    std::optional<std::string> diagnostics;

    friend bool operator==(const SourceAppResolution&, const SourceAppResolution&) = default;
};

/// One record of `lsof -F` output: the owning process and the connection text.
struct ConnectionOwner {
    int32_t pid = 0;
    std::string command;
    friend bool operator==(const ConnectionOwner&, const ConnectionOwner&) = default;
};

/// Resolves the process that owns the client end of a loopback connection to the proxy:
/// the TCP socket whose local port is the client port and whose remote port is the proxy port.
///
/// Order of the paths: a netlink SOCK_DIAG query for the socket (IPv4 and IPv6), or
/// /proc/net/tcp{,6} when netlink is refused, then the process holding the socket's inode under
/// /proc/*/fd (never this process: the proxy's own sockets don't count); `lsof` only when that
/// finds no name. Names come from the desktop entry whose program the process runs, else the
/// executable's file name, else /proc/PID/comm, with browser helper processes mapped to the
/// browser. Results are cached for two seconds per port pair (512 entries at most), misses too,
/// so a stream of connections from processes that cannot be named (another user's) costs one
/// scan per port pair. Resolutions run one at a time on a serial worker thread; at most 256
/// wait, and beyond that a connection is handled as unresolved ("resolver=busy"). While others
/// wait, the owner just found has its sockets listed once, and the waiting connections it holds
/// are named from that list ("batched"; kept for a second).
///
/// Reading every process's descriptors costs milliseconds, so while resolutions keep coming a
/// second thread keeps an index of which processes hold TCP sockets (rebuilt when older than
/// five seconds, after a resolution; never on an idle resolver). The scan then reads the
/// processes started since, then those holding TCP sockets, and only then the rest.
/// Thread-safe.
class SourceAppResolver {
public:
    using Clock = std::chrono::steady_clock;
    using Completion = std::function<void(SourceAppResolution)>;

    struct Options {
        /// Query the socket through netlink (otherwise start from /proc/net/tcp{,6}).
        bool useNetlink = true;
        /// Fall back to `lsof` when the in-process path finds no name.
        bool useLsof = true;
        std::string lsofPath = "/usr/bin/lsof";
        /// After this long lsof is killed and the path reports "lsof=timeout".
        std::chrono::milliseconds lsofTimeout{10'000};
        /// Desktop entries used for naming; by default the installed applications, re-read
        /// at most once a minute.
        std::function<std::vector<DesktopEntry>()> desktopEntries;
        /// Clock for cache expiry (tests).
        std::function<Clock::time_point()> now;
        /// Keep the process index that orders the /proc scan.
        bool useProcessIndex = true;
    };

    static constexpr std::chrono::milliseconds cacheLifetime{2000};
    static constexpr std::size_t maxCacheEntries = 512;
    static constexpr std::size_t maxQueuedResolutions = 256;

    SourceAppResolver();
    explicit SourceAppResolver(Options options);
    /// Queued resolutions that have not started complete with "resolver=deallocated".
    ~SourceAppResolver();
    SourceAppResolver(const SourceAppResolver&) = delete;
    SourceAppResolver& operator=(const SourceAppResolver&) = delete;

    /// The one instance of the process, created on first use.
    static SourceAppResolver& shared();

    /// Resolves asynchronously. A missing client port or a cache hit completes at once on the
    /// calling thread, before this returns; otherwise `completion` runs later on the resolver's
    /// worker thread (callers post back to their own event loop). Always completes exactly once.
    void resolve(std::optional<uint16_t> clientPort, std::optional<uint16_t> proxyPort, Completion completion);

    /// The same resolution on the calling thread, cache included (tests, benchmarks, tools).
    SourceAppResolution resolveNow(std::optional<uint16_t> clientPort, std::optional<uint16_t> proxyPort);

    /// The cached resolution of the port pair (a miss included), when fresh.
    std::optional<SourceAppResolution> cachedResolution(uint16_t clientPort, std::optional<uint16_t> proxyPort);

    /// Starts building the process index in the background unless a fresh one exists, so that
    /// the first connections of applications find it (call when rules start to select them).
    void prewarm();
    /// Waits until a process index exists; false on timeout (tests, benchmarks).
    bool awaitProcessIndex(std::chrono::milliseconds timeout);

    /// Forgets every cached entry.
    void clearCache();
    /// Forgets which processes owned recent connections (they are scanned first).
    void forgetRecentOwners();
    /// Number of cached results, misses included (tests).
    std::size_t cachedNameCount() const;

    /// "client->proxy", with "*" for an absent proxy port.
    static std::string cacheKey(uint16_t clientPort, std::optional<uint16_t> proxyPort);
    /// Browser helper process names mapped to the browser; absent for an empty name.
    static std::optional<std::string> normalizedHelperName(std::string_view name);
    /// Parses `lsof -Fpcn` output into (owner, connection name) records.
    static std::vector<std::pair<ConnectionOwner, std::string>> connectionOwners(std::string_view output);

    /// Stores a result as a resolution would (tests of the cache bound).
    void storeForTesting(uint16_t clientPort, std::optional<uint16_t> proxyPort, const SourceAppResolution& result,
                         Clock::time_point now);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace quorvel
