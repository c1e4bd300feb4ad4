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
