/*
 * Opens an sd-bus client connection, either to an explicit address or to the user's session bus,
 * and turns sd-bus's absolute monotonic deadline into a millisecond timeout for poll; buses held
 * by SessionBusPtr are flushed and closed when released.
 */
#include "VarnockCore/SessionBus.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace quorvel {

void SessionBusDeleter::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

std::string busErrorText(int negativeErrno) { return std::strerror(-negativeErrno); }

int busPollTimeout(sd_bus* bus) {
    uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
    // Rounds up so that poll never wakes before the deadline: 1500 µs remaining gives (1500 + 999)
    // / 1000 = 2 ms.
    return deadline <= nowUs ? 0 : int((deadline - nowUs + 999) / 1000);
}

SessionBusPtr openSessionBus(const std::optional<std::string>& address, std::string& problem) {
    sd_bus* raw = nullptr;
    int r;
    if (address) {
        r = sd_bus_new(&raw);
        if (r >= 0) r = sd_bus_set_address(raw, address->c_str());
        if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
        if (r >= 0) r = sd_bus_start(raw);
    } else {
        r = sd_bus_open_user(&raw);
    }
    if (r < 0) {
        // sd_bus_new may have succeeded before a later step failed, so the half-set-up bus is
        // released here.
        if (raw) sd_bus_unref(raw);
        problem = "no session bus: " + busErrorText(r);
        return nullptr;
    }
    return SessionBusPtr(raw);
}

} // namespace quorvel
