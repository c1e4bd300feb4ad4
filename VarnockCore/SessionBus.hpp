#pragma once

#include <memory>
#include <optional>
#include <string>

struct sd_bus;

namespace quorvel {

/// An sd-bus connection that flushes and closes when released.
struct SessionBusDeleter {
    void operator()(sd_bus* bus) const;
};
using SessionBusPtr = std::unique_ptr<sd_bus, SessionBusDeleter>;

/// Connects to the given bus address, or to the session bus of the environment; on failure
/// returns null and sets `problem` ("no session bus: …").
SessionBusPtr openSessionBus(const std::optional<std::string>& address, std::string& problem);

/// Milliseconds until sd-bus wants to run again (for poll), or -1 for no deadline.
int busPollTimeout(sd_bus* bus);

/// The text of a negative errno as sd-bus returns it.
std::string busErrorText(int negativeErrno);

} // namespace quorvel
