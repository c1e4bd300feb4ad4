// The process index and the scan order it gives, on a made-up /proc tree: which processes it
// counts as holding TCP sockets, and that it only orders the scan, never decides it.

#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "support/TestPaths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

using namespace quorvel;

namespace {

/// A /proc look-alike: PID/fd/N symbolic links with the texts the kernel shows.
class FakeProc {
public:
    void process(pid_t pid, const std::vector<std::string>& links) {
        auto fd = dir_.path() / std::to_string(pid) / "fd";
        std::filesystem::create_directories(fd);
        for (std::size_t i = 0; i < links.size(); ++i) {
            std::filesystem::create_symlink(links[i], fd / std::to_string(i + 3));
        }
    }
    /// A process whose descriptor folder cannot be opened (gone meanwhile, or not ours).
    void folderOnly(pid_t pid) { std::filesystem::create_directories(dir_.path() / std::to_string(pid)); }
    std::string root() const { return dir_.path().string(); }

private:
    test::TempDir dir_;
};

} // namespace

TEST(ProcessSocketIndex, CountsOnlyProcessesHoldingOneOfTheTCPSockets) {
    FakeProc proc;
    proc.process(10, {"/dev/null", "socket:[500]"});             // a TCP connection
    proc.process(11, {"socket:[501]"});                          // a TCP listener
    proc.process(12, {"socket:[777]", "pipe:[3]", "anon_inode:[eventfd]"});  // unix socket only
    proc.process(13, {"socket:[50]", "socket:[5000]", "socket:[500"});       // near misses
    proc.process(14, {});
    proc.folderOnly(15);
    std::filesystem::create_directories(proc.root() + "/net");  // not a process

    const std::unordered_set<uint64_t> tcp = {500, 501};
    auto index = buildProcessSocketIndex(proc.root(), &tcp);
    std::map<pid_t, bool> holds;
    for (const auto& [pid, entry] : index.processes) holds[pid] = entry.holdsTCPSocket;
    EXPECT_EQ(holds, (std::map<pid_t, bool>{{10, true}, {11, true}, {12, false}, {13, false}, {14, false}, {15, false}}))
        << "an unreadable process is indexed too, so that it does not count as new at every scan";
    EXPECT_NE(index.processes[10].instance, index.processes[11].instance);
}

TEST(ProcessSocketIndex, OrdersTheScanNewProcessesThenNetworkProcessesThenTheRest) {
    FakeProc proc;
    // Every one of these holds the socket asked for; the scan order shows in the visits.
    for (pid_t pid : {5, 10, 11, 20, 30, 40}) proc.process(pid, {"/dev/null", "socket:[900]", "socket:[500]"});
    proc.process(21, {"socket:[900]"});  // holds TCP sockets, but not this one
    proc.folderOnly(50);                  // vanished

    const std::unordered_set<uint64_t> tcp = {500, 900};
    auto index = buildProcessSocketIndex(proc.root(), &tcp);
    index.processes.erase(10);                  // started after the index was built
    index.processes[11].instance += 1;          // a new process at a reused pid
    index.processes[30].holdsTCPSocket = false; // opened its first TCP socket since
    index.processes[99] = {1, 0, true};         // exited since

    // Groups in scan order; within a group, /proc's listing order.
    struct Case {
        const char* name;
        const ProcessSocketIndex* index;
        std::vector<std::set<pid_t>> order;
    };
    const Case cases[] = {
        {"with the index", &index, {{5}, {10, 11}, {20}, {30}}},
        {"without an index", nullptr, {{5}, {10, 11, 20, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pid_t> visits;
        auto scan = scanSocketOwners({500}, {5}, 40, [&](pid_t pid) {
            visits.push_back(pid);
            return false;
        }, std::nullopt, proc.root(), c.index);
        EXPECT_EQ(scan.foundIn, OwnerScanPass::none);
        EXPECT_EQ(scan.skipped, std::vector<pid_t>{40}) << "this process is read last and never visited";
        std::vector<std::set<pid_t>> order;
        auto next = visits.begin();
        for (const auto& group : c.order) {
            auto size = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(group.size()), visits.end() - next);
            order.emplace_back(next, next + size);
            next += size;
        }
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(next, visits.end()) << "visited more than once";
    }
}

TEST(ProcessSocketIndex, ReportsWhichPassFoundTheOwner) {
    FakeProc proc;
    proc.process(5, {"socket:[1]"});
    proc.process(10, {"socket:[500]"});
    proc.process(20, {"socket:[900]", "socket:[501]"});
    proc.process(30, {"socket:[502]"});
    proc.process(40, {"socket:[503]"});
    const std::unordered_set<uint64_t> tcp = {1, 900};
    auto index = buildProcessSocketIndex(proc.root(), &tcp);
    index.processes.erase(10);

    struct Case {
        uint64_t inode;
        pid_t owner;
        OwnerScanPass pass;
    };
    for (const Case& c : {Case{1, 5, OwnerScanPass::preferred}, Case{500, 10, OwnerScanPass::fresh},
                          Case{501, 20, OwnerScanPass::network}, Case{502, 30, OwnerScanPass::full},
                          Case{503, 0, OwnerScanPass::none}}) {
        SCOPED_TRACE(c.inode);
        pid_t accepted = 0;
        auto scan = scanSocketOwners({c.inode}, {5}, 40, [&](pid_t pid) {
            accepted = pid;
            return true;
        }, std::nullopt, proc.root(), &index);
        EXPECT_EQ(accepted, c.owner);
        EXPECT_EQ(scan.foundIn, c.pass);
    }
}
