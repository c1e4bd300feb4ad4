#include "Varnock/Host/SourceAppResolver.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>
#include <mutex>
#include <csignal>
#include <thread>
#include <unistd.h>
#include <unordered_set>

#include "Varnock/Host/DesktopAppIndex.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "VarnockCore/DesktopEntries.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

struct CacheEntry {
    std::optional<std::string> appName;
    std::optional<std::string> diagnostics;
    SourceAppResolver::Clock::time_point expiresAt;
};

struct Task {
    uint16_t clientPort;
    std::optional<uint16_t> proxyPort;
    SourceAppResolver::Clock::time_point now;
    SourceAppResolver::Completion completion;
};

// Desktop entries change rarely; re-reading them costs milliseconds, so not per connection.
constexpr auto kIndexLifetime = std::chrono::seconds(60);
constexpr std::size_t kRecentOwners = 8;
// Rebuilding the process index reads every descriptor (milliseconds of CPU), so at most this
// often while resolutions come; sooner (but not more than once a second) when the full pass
// found an owner the index had not seen holding TCP sockets.
constexpr auto kProcessIndexLifetime = std::chrono::seconds(5);
constexpr auto kProcessIndexRetry = std::chrono::seconds(1);
// A burst of connections from one client (a page load, a load test) waits in the queue while
// one is resolved; the owner's other sockets, listed once, answer the rest. Short-lived, and
// only for processes with a bounded number of sockets.
constexpr auto kOwnerSnapshotLifetime = std::chrono::seconds(1);
constexpr std::size_t kOwnerSnapshotMaxSockets = 65536;

std::string portText(std::optional<uint16_t> port) { return port ? std::to_string(*port) : std::string("nil"); }

std::string fileNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `endpoint`: "127.0.0.1:9090" or "[::1].9090" style texts that end with the port.
bool endpointHasPort(std::string_view endpoint, uint16_t port) {
    std::string trimmed = text::trimmed(endpoint);
    std::string number = std::to_string(port);
    return endsWith(trimmed, ":" + number) || endsWith(trimmed, "." + number);
}

std::vector<std::string> splitAtArrow(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto arrow = name.find("->", start);
        if (arrow == std::string::npos) {
            parts.push_back(name.substr(start));
            return parts;
        }
        parts.push_back(name.substr(start, arrow - start));
        start = arrow + 2;
    }
}

} // namespace

struct SourceAppResolver::Impl {
    Options options;

    mutable std::mutex lock;  // guards the cache and its expiry order
    std::unordered_map<std::string, CacheEntry> cache;
    /// The cache's keys by expiry: every store and prune costs a logarithm, not a walk of the
    /// cache (a stream of new connections stores one entry each).
    std::set<std::pair<Clock::time_point, std::string>> expiryOrder;

    std::mutex queueLock;
    std::condition_variable queueChanged;
    std::deque<Task> tasks;
    bool stopping = false;
    std::thread worker;

    // The process index lives on its own thread so that building it never delays a resolution.
    std::mutex processIndexLock;  // guards the five below
    std::condition_variable processIndexChanged;
    std::shared_ptr<const ProcessSocketIndex> processIndex;
    std::optional<Clock::time_point> processIndexAttemptedAt;
    bool processIndexRequested = false;
    bool processIndexBuilding = false;
    bool indexerStopping = false;
    std::thread indexer;

    std::mutex namingLock;  // guards the index and the recent owners
    std::shared_ptr<const DesktopAppIndex> index;
    Clock::time_point indexBuiltAt;
    std::deque<pid_t> recentOwners;

    /// The sockets a named owner held, listed when it was found while others waited.
    struct OwnerSnapshot {
        pid_t pid = 0;
        std::string name;
        std::unordered_set<uint64_t> inodes;
        std::chrono::steady_clock::time_point takenAt;
    };
    std::mutex snapshotLock;  // guards the snapshot
    std::optional<OwnerSnapshot> ownerSnapshot;

    Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

    // --- cache -------------------------------------------------------------------------

    void eraseEntry(std::unordered_map<std::string, CacheEntry>::iterator it) {
        expiryOrder.erase({it->second.expiresAt, it->first});
        cache.erase(it);
    }

    void pruneCache(Clock::time_point at) {
        while (!expiryOrder.empty() && (expiryOrder.begin()->first <= at || cache.size() > maxCacheEntries)) {
            cache.erase(expiryOrder.begin()->second);
            expiryOrder.erase(expiryOrder.begin());
        }
    }

    // Misses are cached as well: resolving one again within two seconds would scan /proc (and
    // run lsof) for the same answer.
    void store(const SourceAppResolution& result, const std::string& key, Clock::time_point at) {
        std::lock_guard guard(lock);
        if (auto it = cache.find(key); it != cache.end()) eraseEntry(it);
        const auto expiresAt = at + cacheLifetime;
        cache.emplace(key, CacheEntry{result.appName, result.diagnostics, expiresAt});
        expiryOrder.emplace(expiresAt, key);
        pruneCache(at);
    }

    std::optional<SourceAppResolution> cached(const std::string& key, Clock::time_point at) {
        std::lock_guard guard(lock);
        auto it = cache.find(key);
        if (it == cache.end()) return std::nullopt;
        if (it->second.expiresAt <= at) {
            eraseEntry(it);
            return std::nullopt;
        }
        return SourceAppResolution{it->second.appName, it->second.diagnostics};
    }

    // --- naming ------------------------------------------------------------------------

    std::shared_ptr<const DesktopAppIndex> desktopIndex() {
        std::lock_guard guard(namingLock);
        const auto current = Clock::now();
        if (!index || current - indexBuiltAt > kIndexLifetime) {
            std::vector<DesktopEntry> entries =
                options.desktopEntries ? options.desktopEntries() : scanApplications(applicationFolders());
            index = std::make_shared<const DesktopAppIndex>(entries);
            indexBuiltAt = current;
        }
        return index;
    }

    void rememberOwner(pid_t pid) {
        std::lock_guard guard(namingLock);
        std::erase(recentOwners, pid);
        recentOwners.push_front(pid);
        if (recentOwners.size() > kRecentOwners) recentOwners.pop_back();
    }

    /// The owner of `inode` from a fresh snapshot, when it holds it and is still running.
    std::optional<std::pair<pid_t, std::string>> snapshotOwner(uint64_t inode) {
        std::lock_guard guard(snapshotLock);
        if (!ownerSnapshot) return std::nullopt;
        if (std::chrono::steady_clock::now() - ownerSnapshot->takenAt > kOwnerSnapshotLifetime) {
            ownerSnapshot.reset();
            return std::nullopt;
        }
        if (!ownerSnapshot->inodes.count(inode)) return std::nullopt;
        if (::kill(ownerSnapshot->pid, 0) != 0 && errno != EPERM) {
            ownerSnapshot.reset();
            return std::nullopt;
        }
        return std::pair(ownerSnapshot->pid, ownerSnapshot->name);
    }

    void takeOwnerSnapshot(pid_t pid, const std::string& name) {
        {
            std::lock_guard guard(queueLock);
            if (tasks.empty()) return;  // nobody waiting: the listing would not pay for itself
        }
        auto inodes = socketInodesOf(pid);
        if (!inodes || inodes->size() > kOwnerSnapshotMaxSockets) return;
        OwnerSnapshot snapshot{pid, name, {inodes->begin(), inodes->end()}, std::chrono::steady_clock::now()};
        std::lock_guard guard(snapshotLock);
        ownerSnapshot = std::move(snapshot);
    }

    std::vector<pid_t> preferredOwners() {
        std::lock_guard guard(namingLock);
        return {recentOwners.begin(), recentOwners.end()};
    }

    // The installed application the process belongs to (its identity as the picker stores
    // it), else the executable's or the process's own name with browser helpers mapped.
    std::optional<std::string> displayAppName(pid_t pid, const std::string& command) {
        ProcessIdentity identity = processIdentity(pid);
        if (const DesktopEntry* entry = desktopIndex()->entryFor(identity)) return entry->executableName;
        for (const std::string& candidate : {fileNameOf(identity.executablePath), identity.command, command}) {
            if (auto name = normalizedHelperName(text::trimmed(candidate))) return name;
        }
        return std::nullopt;
    }

    // --- process index -----------------------------------------------------------------

    // Real time, not options.now: tests freeze that clock for the name cache.
    void requestProcessIndex(Clock::duration maxAge) {
        if (!options.useProcessIndex) return;
        std::lock_guard guard(processIndexLock);
        if (processIndexRequested || processIndexBuilding || indexerStopping) return;
        if (processIndexAttemptedAt && Clock::now() - *processIndexAttemptedAt < maxAge) return;
        processIndexRequested = true;
        processIndexChanged.notify_all();
    }

    std::shared_ptr<const ProcessSocketIndex> currentProcessIndex() {
        std::lock_guard guard(processIndexLock);
        return processIndex;
    }

    void runIndexer() {
        std::unique_lock guard(processIndexLock);
        for (;;) {
            processIndexChanged.wait(guard, [&] { return indexerStopping || processIndexRequested; });
            if (indexerStopping) return;
            processIndexRequested = false;
            processIndexBuilding = true;
            guard.unlock();
            auto built = std::make_shared<const ProcessSocketIndex>(buildProcessSocketIndex());
            guard.lock();
            // An empty one (no /proc) would make every process look new: keep the previous.
            if (!built->processes.empty()) processIndex = std::move(built);
            processIndexAttemptedAt = Clock::now();
            processIndexBuilding = false;
            processIndexChanged.notify_all();
        }
    }

    // --- in-process path ---------------------------------------------------------------

    /// `ownClient` is set when the client end is held by this very process, `gone` when no
    /// such socket exists any more (the client closed it already).
    SourceAppResolution resolveInProcess(uint16_t clientPort, std::optional<uint16_t> proxyPort,
                                         bool* ownClient = nullptr, bool* gone = nullptr) {
        std::string prefix;
        std::string path = "netlink";
        TCPSocketLookup lookup;
        if (options.useNetlink) lookup = netlinkTCPSockets(clientPort, proxyPort);
        if (!options.useNetlink || lookup.refused) {
            if (options.useNetlink) prefix = "netlink=refused,errno=" + std::to_string(lookup.error) + ",";
            path = "procnet";
            lookup = procNetTCPSockets(clientPort, proxyPort);
            if (lookup.refused) {
                return {std::nullopt, prefix + "procnet=refused,errno=" + std::to_string(lookup.error) +
                                          ",clientPort=" + std::to_string(clientPort) +
                                          ",proxyPort=" + portText(proxyPort)};
            }
        }

        if (gone) *gone = lookup.sockets.empty();
        const std::string ports = ",clientPort=" + std::to_string(clientPort) + ",proxyPort=" + portText(proxyPort);
        if (lookup.sockets.size() == 1) {
            if (auto owner = snapshotOwner(lookup.sockets.front().inode)) {
                rememberOwner(owner->first);
                return {owner->second, prefix + path + "=matched,pid=" + std::to_string(owner->first) + ",batched" + ports};
            }
        }
        std::vector<uint64_t> inodes;
        for (const auto& socket : lookup.sockets) inodes.push_back(socket.inode);
        std::optional<uid_t> ownerUid;
        if (!lookup.sockets.empty()) ownerUid = lookup.sockets.front().uid;
        std::optional<std::string> name;
        pid_t matched = 0;
        std::vector<std::string> loose;
        const auto processes = currentProcessIndex();
        auto scan = scanSocketOwners(inodes, preferredOwners(), ::getpid(), [&](pid_t pid) {
            name = displayAppName(pid, {});
            if (name) {
                matched = pid;
                return true;
            }
            loose.push_back(std::to_string(pid) + ":" + processIdentity(pid).command);
            return false;
        }, ownerUid, "/proc", processes.get());
        // Found only by the full pass: the index did not know the owner held TCP sockets.
        const bool indexMissed = scan.foundIn == OwnerScanPass::full;
        requestProcessIndex(indexMissed ? Clock::duration(kProcessIndexRetry) : Clock::duration(kProcessIndexLifetime));
        if (name) {
            rememberOwner(matched);
            takeOwnerSnapshot(matched, *name);
            return {name, prefix + path + "=matched,pid=" + std::to_string(matched) + ports};
        }
        for (pid_t self : scan.skipped) loose.insert(loose.begin(), std::to_string(self) + ":self");
        if (ownClient) *ownClient = !scan.skipped.empty();
        if (loose.size() > 4) loose.resize(4);
        return {std::nullopt, prefix + path + "=miss,pids=" + std::to_string(scan.pids) +
                                  ",fds=" + std::to_string(scan.fds) + ",sockets=" + std::to_string(scan.sockets) +
                                  ",tcp=" + std::to_string(lookup.sockets.size()) + ",loose=" + text::join(loose, "|") +
                                  ports};
    }

    // --- lsof fallback -----------------------------------------------------------------

    SourceAppResolution resolveWithLsof(uint16_t clientPort, std::optional<uint16_t> proxyPort) {
        auto run = ProcessRunner::run(options.lsofPath, {"-nP", "+c", "0", "-iTCP:" + std::to_string(clientPort),
                                                         "-sTCP:ESTABLISHED", "-Fpcn"},
                                      {}, {}, options.lsofTimeout);
        if (!run.launchError.empty()) return {std::nullopt, "lsof=runFailed"};
        if (run.timedOut) return {std::nullopt, "lsof=timeout"};
        if (run.exitStatus != 0) return {std::nullopt, "lsof=exit" + std::to_string(run.exitStatus)};
        const std::string output = text::isValidUTF8(run.standardOutput) ? run.standardOutput : std::string();
        const auto records = connectionOwners(output);
        const pid_t self = ::getpid();
        const std::string clientText = std::to_string(clientPort);

        const std::pair<ConnectionOwner, std::string>* match = nullptr;
        for (const auto& record : records) {
            if (record.first.pid == self) continue;  // the proxy's own end, or its own test client
            auto parts = splitAtArrow(record.second);
            if (parts.size() != 2) continue;
            if (!endpointHasPort(parts[0], clientPort)) continue;
            if (proxyPort && !endpointHasPort(parts[1], *proxyPort)) continue;
            match = &record;
            break;
        }
        if (!match) {
            for (const auto& record : records) {
                if (record.first.pid == self) continue;
                if (text::lowercased(record.first.command).find("quorvel") != std::string::npos) continue;
                if (record.second.find(clientText) == std::string::npos) continue;
                if (proxyPort && record.second.find(std::to_string(*proxyPort)) == std::string::npos) continue;
                match = &record;
                break;
            }
        }
        if (!match) return {std::nullopt, "lsof=miss,records=" + std::to_string(records.size())};
        const auto& owner = match->first;
        return {displayAppName(owner.pid, owner.command),
                "lsof=matched,pid=" + std::to_string(owner.pid) + ",command=" + owner.command};
    }

    /// When lsof last ran for a socket that was gone (steady clock ticks; the lowest: never).
    std::atomic<std::chrono::steady_clock::rep> lastLsofForGoneSocket{std::numeric_limits<std::chrono::steady_clock::rep>::min()};

    SourceAppResolution resolveUncached(uint16_t clientPort, std::optional<uint16_t> proxyPort) {
        bool ownClient = false, gone = false;
        SourceAppResolution inProcess = resolveInProcess(clientPort, proxyPort, &ownClient, &gone);
        // A client of this very process (a tool or test talking to its own proxy) has no other
        // owner: lsof would only find us again, at some 100 ms per connection.
        if (inProcess.appName || !options.useLsof || ownClient) return inProcess;
        // A socket that is gone (a client that sent one request and closed) has none either,
        // and lsof reads the whole connection table to say so, TIME_WAIT included: under a
        // stream of short connections it would keep a core busy. Once in ten seconds at most.
        if (gone) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            const auto last = lastLsofForGoneSocket.load(std::memory_order_relaxed);
            const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10)).count();
            if (last != std::numeric_limits<std::chrono::steady_clock::rep>::min() && now - last < interval) return inProcess;
            lastLsofForGoneSocket.store(now, std::memory_order_relaxed);
        }
        SourceAppResolution fallback = resolveWithLsof(clientPort, proxyPort);
        std::vector<std::string> texts;
        if (inProcess.diagnostics) texts.push_back(*inProcess.diagnostics);
        if (fallback.diagnostics) texts.push_back(*fallback.diagnostics);
        return {fallback.appName, texts.empty() ? std::nullopt : std::optional(text::join(texts, ","))};
    }

    // --- worker ------------------------------------------------------------------------

    static void complete(const Completion& completion, SourceAppResolution result) {
        try {
            completion(std::move(result));
        } catch (...) {
            // A caller's failure must not stop the worker that serves every connection.
        }
    }

    void runWorker() {
        for (;;) {
            Task task;
            {
                std::unique_lock guard(queueLock);
                queueChanged.wait(guard, [&] { return stopping || !tasks.empty(); });
                if (stopping) break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            auto result = resolveUncached(task.clientPort, task.proxyPort);
            store(result, cacheKey(task.clientPort, task.proxyPort), task.now);
            complete(task.completion, std::move(result));
        }
        std::deque<Task> abandoned;
        {
            std::lock_guard guard(queueLock);
            abandoned.swap(tasks);
        }
        for (auto& task : abandoned) complete(task.completion, {std::nullopt, "resolver=deallocated"});
    }
};

SourceAppResolver::SourceAppResolver() : SourceAppResolver(Options{}) {}

SourceAppResolver::SourceAppResolver(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->worker = std::thread([impl = impl_.get()] { impl->runWorker(); });
    impl_->indexer = std::thread([impl = impl_.get()] { impl->runIndexer(); });
}

SourceAppResolver::~SourceAppResolver() {
    {
        std::lock_guard guard(impl_->queueLock);
        impl_->stopping = true;
    }
    impl_->queueChanged.notify_all();
    {
        std::lock_guard guard(impl_->processIndexLock);
        impl_->indexerStopping = true;
    }
    impl_->processIndexChanged.notify_all();
    if (impl_->worker.joinable()) impl_->worker.join();
    if (impl_->indexer.joinable()) impl_->indexer.join();
}

SourceAppResolver& SourceAppResolver::shared() {
    static SourceAppResolver instance;
    return instance;
}

void SourceAppResolver::resolve(std::optional<uint16_t> clientPort, std::optional<uint16_t> proxyPort,
                                Completion completion) {
    if (!clientPort) {
        Impl::complete(completion, {std::nullopt, "clientPort=missing"});
        return;
    }
    const auto now = impl_->now();
    if (auto hit = impl_->cached(cacheKey(*clientPort, proxyPort), now)) {
        Impl::complete(completion, std::move(*hit));
        return;
    }
    {
        std::lock_guard guard(impl_->queueLock);
        if (!impl_->stopping && impl_->tasks.size() < maxQueuedResolutions) {
            impl_->tasks.push_back(Task{*clientPort, proxyPort, now, std::move(completion)});
            impl_->queueChanged.notify_one();
            return;
        }
        if (!impl_->stopping) {
            Impl::complete(completion, {std::nullopt, "resolver=busy"});
            return;
        }
    }
    Impl::complete(completion, {std::nullopt, "resolver=deallocated"});
}

SourceAppResolution SourceAppResolver::resolveNow(std::optional<uint16_t> clientPort,
                                                  std::optional<uint16_t> proxyPort) {
    if (!clientPort) return {std::nullopt, "clientPort=missing"};
    const auto now = impl_->now();
    const auto key = cacheKey(*clientPort, proxyPort);
    if (auto hit = impl_->cached(key, now)) return *hit;
    auto result = impl_->resolveUncached(*clientPort, proxyPort);
    impl_->store(result, key, now);
    return result;
}

std::optional<SourceAppResolution> SourceAppResolver::cachedResolution(uint16_t clientPort,
                                                                       std::optional<uint16_t> proxyPort) {
    return impl_->cached(cacheKey(clientPort, proxyPort), impl_->now());
}

void SourceAppResolver::prewarm() { impl_->requestProcessIndex(kProcessIndexLifetime); }

bool SourceAppResolver::awaitProcessIndex(std::chrono::milliseconds timeout) {
    std::unique_lock guard(impl_->processIndexLock);
    return impl_->processIndexChanged.wait_for(guard, timeout, [&] { return impl_->processIndex != nullptr; });
}

void SourceAppResolver::clearCache() {
    {
        std::lock_guard guard(impl_->lock);
        impl_->cache.clear();
        impl_->expiryOrder.clear();
    }
    std::lock_guard guard(impl_->snapshotLock);
    impl_->ownerSnapshot.reset();
}

void SourceAppResolver::forgetRecentOwners() {
    {
        std::lock_guard guard(impl_->namingLock);
        impl_->recentOwners.clear();
    }
    std::lock_guard guard(impl_->snapshotLock);
    impl_->ownerSnapshot.reset();
}

std::size_t SourceAppResolver::cachedNameCount() const {
    std::lock_guard guard(impl_->lock);
    return impl_->cache.size();
}

void SourceAppResolver::storeForTesting(uint16_t clientPort, std::optional<uint16_t> proxyPort,
                                        const SourceAppResolution& result, Clock::time_point now) {
    impl_->store(result, cacheKey(clientPort, proxyPort), now);
}

std::string SourceAppResolver::cacheKey(uint16_t clientPort, std::optional<uint16_t> proxyPort) {
    return std::to_string(clientPort) + "->" + (proxyPort ? std::to_string(*proxyPort) : std::string("*"));
}

std::optional<std::string> SourceAppResolver::normalizedHelperName(std::string_view name) {
    if (name.empty()) return std::nullopt;
    const std::string lower = text::lowercased(name);
    auto contains = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (contains("webkit.networking")) return "Safari";
    if (contains("google chrome helper")) return "Google Chrome";
    if (contains("microsoft edge helper")) return "Microsoft Edge";
    if (contains("firefox")) return "Firefox";
    // The Linux names of the same browsers' processes, where no desktop entry named them:
    // Chrome and Edge run one binary ("chrome", "msedge") for every helper; Firefox's content
    // and socket processes rename themselves.
    if (lower == "chrome" || contains("google-chrome")) return "Google Chrome";
    if (lower == "msedge" || contains("microsoft-edge")) return "Microsoft Edge";
    if (lower == "web content" || lower == "isolated web co" || lower == "socket process") return "Firefox";
    return std::string(name);
}

std::vector<std::pair<ConnectionOwner, std::string>> SourceAppResolver::connectionOwners(std::string_view output) {
    std::vector<std::pair<ConnectionOwner, std::string>> records;
    std::optional<int32_t> pid;
    std::string command;
    for (const std::string& line : text::splitLines(output)) {
        if (line.empty()) continue;
        const char tag = line[0];
        const std::string_view value = std::string_view(line).substr(1);
        if (tag == 'p') {
            std::string_view digits = value;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            int32_t parsed = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
            pid = (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                   !(value.size() > 1 && value[0] == '+' && value[1] == '-'))
                      ? std::optional<int32_t>(parsed)
                      : std::nullopt;
            command.clear();
        } else if (tag == 'c') {
            command = std::string(value);
        } else if (tag == 'n' && pid) {
            records.push_back({ConnectionOwner{*pid, command}, std::string(value)});
        }
    }
    return records;
}

} // namespace quorvel
