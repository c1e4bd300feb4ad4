#pragma once

#include <cstdint>
#include <string>

namespace quorvel::test {

/// Makes ports below 1024 of the loopback addresses usable by this process. Root already may;
/// anyone else moves this (still single-threaded) process into a user and network namespace of
/// its own, whose loopback nobody else shares. Returns an empty text on success, otherwise why
/// it is not possible here.
std::string allowPrivilegedLoopbackPorts();

/// A TCP socket bound (not listening) to `address`:`port`, so connections there are refused
/// and nobody else can listen there meanwhile; held while the object lives.
class RefusingAddress {
public:
    RefusingAddress(const std::string& address, uint16_t port);
    ~RefusingAddress();
    RefusingAddress(const RefusingAddress&) = delete;
    RefusingAddress& operator=(const RefusingAddress&) = delete;
    /// Empty when bound; otherwise why not (something else holds the address, say).
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

} // namespace quorvel::test

#include <functional>
#include <memory>

namespace quorvel::test {

/// A second machine on a local network, for the device listener: a private network namespace
/// of the calling thread (for anyone but root: the whole process's, see
/// allowPrivilegedLoopbackPorts; the threads it starts later share it) is "this machine", joined
/// by a veth pair to a second namespace held by a thread of its own ("the phone's network"):
///
///   this machine  qv0  10.77.0.1/24, 10.88.0.1/24, fd77::1/64
///   the network   qv1  10.77.0.2/24, 10.88.0.2/24, fd77::2/64
///
/// Sockets made with `socket` live in the second namespace (a socket keeps the namespace it was
/// made in, whichever thread uses it later). Made once per process; every address is private
/// to the test.
class DeviceNetwork {
public:
    /// The network, or nullptr with `why` saying why it cannot be made here.
    static DeviceNetwork* shared(std::string& why);

    static constexpr const char* hostAddress = "10.77.0.1";
    static constexpr const char* deviceAddress = "10.77.0.2";
    static constexpr const char* otherDeviceAddress = "10.88.0.2";
    static constexpr const char* hostAddress6 = "fd77::1";
    static constexpr const char* deviceAddress6 = "fd77::2";

    /// Runs `work` on the network's thread (objects that open sockets, a listening origin).
    void run(const std::function<void()>& work);
    /// A TCP socket of the second namespace, bound to `source` and connected to
    /// `destination`:`port`, with ten-second send and receive timeouts; -1 when the connect failed.
    int connect(const std::string& source, const std::string& destination, uint16_t port);

    struct Thread;

private:
    std::shared_ptr<Thread> thread_;
};

} // namespace quorvel::test
