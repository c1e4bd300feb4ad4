#pragma once

#include "support/TestPaths.hpp"

#include <string>
#include <sys/types.h>

namespace quorvel::test {

/// A dbus-daemon of the test's own, so that observers of a fixed notification name are not
/// disturbed by other tests running in parallel on the shared session bus. Stopped on destruction.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    /// The address to put into DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

/// Sets DBUS_SESSION_BUS_ADDRESS for this process while alive (an empty value unsets it).
class ScopedSessionBusAddress {
public:
    explicit ScopedSessionBusAddress(const std::string& address);
    ~ScopedSessionBusAddress();
    ScopedSessionBusAddress(const ScopedSessionBusAddress&) = delete;
    ScopedSessionBusAddress& operator=(const ScopedSessionBusAddress&) = delete;

private:
    std::string old_;
    bool had_ = false;
};

} // namespace quorvel::test
