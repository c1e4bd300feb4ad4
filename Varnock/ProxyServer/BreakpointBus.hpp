#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/BreakpointRegistry.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace quorvel {

/// The exchanges breakpoints hold, on the session bus beside the traffic log (same bus names,
/// same object), interface "com.ostrevane.quorvel.Breakpoints":
///   ListPaused() → s                 JSON array of held exchanges, oldest first (bodies left out)
///   GetPaused(t id, b bodies) → s    one held exchange; NotFound naming why (went on, ended)
///   ResumePaused(t id, s edits) → s  goes on with the edits (a JSON object, see
///                                    breakpointEditsFromJSON; "{}" for none); InvalidArgument
///   AbortPaused(t id, b close) → s   request: 502 naming the breakpoint, or closed (`close`);
///                                    response: closed
/// Only callers of the proxy's own user (or root) are answered, as for the log.
struct BreakpointBusNames {
    static constexpr const char* interfaceName = "com.ostrevane.quorvel.Breakpoints";
    static constexpr const char* invalidArgumentError = "com.ostrevane.quorvel.Error.InvalidArgument";
};

/// Offers `registry` on `bus` at the log's object path; sd-bus's return value.
int addBreakpointBusObject(sd_bus* bus, sd_bus_slot** slot, BreakpointRegistry* registry);

/// {"id","stage","breakpoint":{"id","urlContains"},"method","url","target","requestHeaders",
/// ("status","reason","responseHeaders" at the response stage), "bodySize","bodyComplete",
/// "bodyEditable","bodyTooLarge","pausedAt","deadline"} and with `bodies` "body" (text, or
/// base64 with "bodyEncoding":"base64" when not UTF-8).
nlohmann::json pausedExchangeJSON(const PausedExchangeView& view, bool bodies);
/// {"method","url","status","setHeaders":[{"name","value"}],"removeHeaders":["name"],"body",
/// "bodyBase64"}, every key optional; throws std::invalid_argument naming the key.
BreakpointEdits breakpointEditsFromJSON(const nlohmann::json& json);
nlohmann::json breakpointEditsJSON(const BreakpointEdits& edits);

/// A refusal from the proxy: `notFound` (went on, ended, never held) or `invalid` edits.
class BreakpointBusError : public std::runtime_error {
public:
    enum class Kind { notFound, invalid, failed };
    BreakpointBusError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

/// The client side, for `quorvelctl paused`: talks to the proxy named `destination` (as
/// ExchangeLogBusClient picked it). Throws ExchangeLogBusError when there is no bus.
class BreakpointBusClient {
public:
    explicit BreakpointBusClient(std::string destination);
    ~BreakpointBusClient();
    BreakpointBusClient(const BreakpointBusClient&) = delete;
    BreakpointBusClient& operator=(const BreakpointBusClient&) = delete;

    nlohmann::json list();
    nlohmann::json show(uint64_t id, bool bodies);
    nlohmann::json resume(uint64_t id, const BreakpointEdits& edits);
    nlohmann::json abort(uint64_t id, bool close);

private:
    struct Bus;
    std::unique_ptr<Bus> bus_;
    std::string destination_;
};

} // namespace quorvel
