/*
 * Exposes the paused exchanges of a BreakpointRegistry over the session D-Bus and provides a
 * client that calls them. The server side registers a four-method vtable whose handlers read typed
 * arguments, act on the registry passed as userdata and answer with one JSON string, reporting
 * failures as named bus errors. pausedExchangeJSON, breakpointEditsFromJSON and
 * breakpointEditsJSON fix the JSON shapes both sides use, sending bodies as text when they are
 * valid UTF-8 and as base64 otherwise. BreakpointBusClient opens a session bus when constructed;
 * each call builds a method call, waits up to 30 seconds and maps bus error names back to
 * exception kinds.
 */
#include "Varnock/ProxyServer/BreakpointBus.hpp"

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "VarnockCore/SessionBus.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

using json = nlohmann::json;

namespace {

// The standard base64 alphabet; a character's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encoded(std::string_view data) {
    std::string out;
    // Four characters per started group of three bytes, e.g. 5 bytes give 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        // Bytes go through uint8_t so high bytes do not sign-extend into the 24-bit group.
        uint32_t n = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size()) n |= uint32_t(uint8_t(data[i + 1])) << 8;
        if (i + 2 < data.size()) n |= uint32_t(uint8_t(data[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        // E.g. "Ma" forms 0x4D6100, whose 6-bit groups 19, 22, 4 give "TWE" followed by one '='.
        out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decoded(std::string_view text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    // Each character adds 6 bits; every fourth character flushes three bytes.
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // A non-padding character after '=' rejects the input, as does any character outside the
        // alphabet, whitespace included.
        if (padding) return std::nullopt;
        const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
        if (!at) return std::nullopt;
        bits = (bits << 6) | uint32_t(at - kAlphabet);
        if (++count == 4) {
            out += char((bits >> 16) & 0xff);
            out += char((bits >> 8) & 0xff);
            out += char(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    // One leftover character holds only 6 bits, less than a byte; the padding count is not checked
    // against the leftovers, so "TWE" decodes like "TWE=".
    if (count == 1 || padding > 2) return std::nullopt;
    // Two leftover characters hold 12 bits, whose top 8 form one byte, e.g. "TQ" gives 'M'.
    if (count == 2) out += char((bits >> 4) & 0xff);
    // Three leftover characters hold 18 bits: two bytes, with the low 2 bits dropped.
    if (count == 3) {
        out += char((bits >> 10) & 0xff);
        out += char((bits >> 2) & 0xff);
    }
    return out;
}

json headersJSON(const HTTPHeaders& headers) {
    json array = json::array();
    for (const auto& field : headers) array.push_back({{"name", field.name}, {"value", field.value}});
    return array;
}

// The userdata registered by addBreakpointBusObject is the registry.
BreakpointRegistry* of(void* userdata) { return static_cast<BreakpointRegistry*>(userdata); }

int reply(sd_bus_message* call, const json& value) {
    // Every method answers with a single compact JSON string.
    return sd_bus_reply_method_return(call, "s", QuorvelJSONOutput::encode(value, false).c_str());
}

int onList(sd_bus_message* call, void* userdata, sd_bus_error*) {
    json list = json::array();
    // Listed entries never carry bodies.
    for (const auto& view : of(userdata)->list()) list.push_back(pausedExchangeJSON(view, false));
    return reply(call, list);
}

int notFound(sd_bus_error* error, uint64_t id, const std::string& reason) {
    // An empty reason falls back to a message naming the id; passing the text through "%s" keeps
    // any '%' in it from being read as a format.
    return sd_bus_error_setf(error, ExchangeLogBusNames::notFoundError, "%s",
                             reason.empty() ? ("没有暂停中的交换 " + std::to_string(id)).c_str() : reason.c_str());
}

int onGet(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    uint64_t id = 0;
    int bodies = 0;
    // sd-bus reads a 'b' argument into an int.
    int r = sd_bus_message_read(call, "tb", &id, &bodies);
    if (r < 0) return r;
    auto view = of(userdata)->find(id);
    if (!view) {
        // The reason a late action would be told, without claiming anything.
        std::string reason;
        of(userdata)->act(id, BreakpointAction::resume, {}, &reason);
        return notFound(error, id, reason);
    }
    return reply(call, pausedExchangeJSON(*view, bodies != 0));
}

int answerAct(sd_bus_message* call, sd_bus_error* error, BreakpointRegistry& registry, uint64_t id,
              BreakpointAction action, BreakpointEdits edits) {
    std::string reason;
    // Only accepted falls through to the success reply; the other results become named bus errors.
    switch (registry.act(id, action, std::move(edits), &reason)) {
    case BreakpointRegistry::ActResult::accepted: break;
    case BreakpointRegistry::ActResult::notFound: return notFound(error, id, reason);
    case BreakpointRegistry::ActResult::invalidEdits:
        return sd_bus_error_setf(error, BreakpointBusNames::invalidArgumentError, "%s", reason.c_str());
    }
    return reply(call, json{{"id", id}, {"accepted", true}});
}

int onResume(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    uint64_t id = 0;
    const char* text = nullptr;
    int r = sd_bus_message_read(call, "ts", &id, &text);
    if (r < 0) return r;
    BreakpointEdits edits;
    try {
        // A null string counts as an empty edits object; parse errors and invalid fields both come
        // back as invalid-argument errors.
        edits = breakpointEditsFromJSON(json::parse(text ? text : "{}"));
    } catch (const std::exception& problem) {
        return sd_bus_error_setf(error, BreakpointBusNames::invalidArgumentError, "%s", problem.what());
    }
    return answerAct(call, error, *of(userdata), id, BreakpointAction::resume, std::move(edits));
}

int onAbort(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    uint64_t id = 0;
    int close = 0;
    int r = sd_bus_message_read(call, "tb", &id, &close);
    if (r < 0) return r;
    // A true close flag selects abortClosing over a plain abort.
    return answerAct(call, error, *of(userdata), id, close ? BreakpointAction::abortClosing : BreakpointAction::abort, {});
}

// Without SD_BUS_VTABLE_UNPRIVILEGED only callers of the service's own user (or root) are
// answered: held exchanges carry cookies and credentials.
const sd_bus_vtable breakpointVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListPaused", "", "s", onList, 0),
    SD_BUS_METHOD("GetPaused", "tb", "s", onGet, 0),
    SD_BUS_METHOD("ResumePaused", "ts", "s", onResume, 0),
    SD_BUS_METHOD("AbortPaused", "tb", "s", onAbort, 0),
    SD_BUS_VTABLE_END,
};

} // namespace

int addBreakpointBusObject(sd_bus* bus, sd_bus_slot** slot, BreakpointRegistry* registry) {
    // Registers under the exchange log's object path but the breakpoint interface, with the
    // registry as userdata; the slot owns the registration.
    return sd_bus_add_object_vtable(bus, slot, ExchangeLogBusNames::objectPath, BreakpointBusNames::interfaceName,
                                    breakpointVTable, registry);
}

json pausedExchangeJSON(const PausedExchangeView& view, bool bodies) {
    json value = {{"id", view.id},
                  {"stage", std::string(breakpointStageName(view.stage))},
                  {"breakpoint", {{"id", view.breakpointId}, {"urlContains", view.breakpointText}}},
                  {"method", view.method},
                  {"url", view.url},
                  {"target", view.target},
                  {"requestHeaders", headersJSON(view.requestHeaders)}};
    // Status, reason and response headers are present only at the response stage.
    if (view.stage == BreakpointStage::response) {
        value["status"] = view.status;
        value["reason"] = view.reason;
        value["responseHeaders"] = headersJSON(view.responseHeaders);
    }
    value["bodySize"] = view.body.size();
    value["bodyComplete"] = view.bodyComplete;
    // bodyEditable always mirrors bodyComplete.
    value["bodyEditable"] = view.bodyComplete;
    value["bodyTooLarge"] = view.bodyTooLarge;
    value["pausedAt"] = view.pausedAt;
    value["deadline"] = view.deadline;
    if (bodies) {
        // JSON strings must be text, so a body that is not valid UTF-8 goes out as base64, with
        // bodyEncoding marking it.
        if (text::isValidUTF8(view.body)) {
            value["body"] = view.body;
        } else {
            value["body"] = base64Encoded(view.body);
            value["bodyEncoding"] = "base64";
        }
    }
    return value;
}

BreakpointEdits breakpointEditsFromJSON(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("edits need to be a JSON object");
    BreakpointEdits edits;
    // A missing or null key means no change; any other non-string value throws.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = value.find(key);
        if (found == value.end() || found->is_null()) return std::nullopt;
        if (!found->is_string()) throw std::invalid_argument(std::string(key) + " needs to be a string");
        return found->get<std::string>();
    };
    edits.method = text("method");
    edits.url = text("url");
    // status must be a JSON integer, so 200.0 is rejected.
    if (auto found = value.find("status"); found != value.end() && !found->is_null()) {
        if (!found->is_number_integer()) throw std::invalid_argument("status needs to be an integer");
        edits.status = found->get<int>();
    }
    if (auto found = value.find("setHeaders"); found != value.end()) {
        if (!found->is_array()) throw std::invalid_argument("setHeaders needs to be an array");
        for (const auto& field : *found) {
            // Each header edit must be an object with string name and value.
            if (!field.is_object() || !field.contains("name") || !field["name"].is_string() || !field.contains("value") ||
                !field["value"].is_string())
                throw std::invalid_argument("setHeaders takes {\"name\",\"value\"} objects");
            edits.setHeaders.push_back({field["name"].get<std::string>(), field["value"].get<std::string>()});
        }
    }
    if (auto found = value.find("removeHeaders"); found != value.end()) {
        if (!found->is_array()) throw std::invalid_argument("removeHeaders needs to be an array");
        for (const auto& name : *found) {
            if (!name.is_string()) throw std::invalid_argument("removeHeaders takes names");
            edits.removeHeaders.push_back(name.get<std::string>());
        }
    }
    edits.body = text("body");
    // Only one of body and bodyBase64 may be given; bodyBase64 is decoded so the edit carries raw
    // bytes.
    if (auto encoded = text("bodyBase64")) {
        if (edits.body) throw std::invalid_argument("body and bodyBase64 exclude each other");
        edits.body = base64Decoded(*encoded);
        if (!edits.body) throw std::invalid_argument("bodyBase64 is not base64");
    }
    // Set and remove edits count together, e.g. 200 sets plus 57 removals is 257 and is rejected.
    if (edits.setHeaders.size() + edits.removeHeaders.size() > 256) throw std::invalid_argument("at most 256 header edits");
    return edits;
}

json breakpointEditsJSON(const BreakpointEdits& edits) {
    // Only fields that are set are written, so edits with nothing set serialize to {}.
    json value = json::object();
    if (edits.method) value["method"] = *edits.method;
    if (edits.url) value["url"] = *edits.url;
    if (edits.status) value["status"] = *edits.status;
    if (!edits.setHeaders.empty()) {
        value["setHeaders"] = json::array();
        for (const auto& field : edits.setHeaders) value["setHeaders"].push_back({{"name", field.name}, {"value", field.value}});
    }
    if (!edits.removeHeaders.empty()) value["removeHeaders"] = edits.removeHeaders;
    if (edits.body) {
        // Mirrors the decoder: UTF-8 goes as body and other bytes as bodyBase64, so raw bytes come
        // through breakpointEditsFromJSON unchanged.
        if (text::isValidUTF8(*edits.body)) value["body"] = *edits.body;
        else value["bodyBase64"] = base64Encoded(*edits.body);
    }
    return value;
}

// MARK: Client

struct BreakpointBusClient::Bus {
    // Holds the session bus connection opened by the constructor.
    SessionBusPtr bus;
};

BreakpointBusClient::BreakpointBusClient(std::string destination)
    : bus_(std::make_unique<Bus>()), destination_(std::move(destination)) {
    std::string problem;
    bus_->bus = openSessionBus(std::nullopt, problem);
    // A client never exists without a bus; failure throws noBus with the opener's text.
    if (!bus_->bus) throw ExchangeLogBusError(ExchangeLogBusError::Kind::noBus, problem);
}

BreakpointBusClient::~BreakpointBusClient() = default;

namespace {

/// Calls `method` with the arguments `append` adds; the answer's JSON.
template <class Append>
json call(sd_bus* bus, const std::string& destination, const char* method, Append append) {
    sd_bus_message* message = nullptr;
    // Every call targets the same object path and interface the server registers under.
    int r = sd_bus_message_new_method_call(bus, &message, destination.c_str(), ExchangeLogBusNames::objectPath,
                                           BreakpointBusNames::interfaceName, method);
    // append runs only if the message was created; either failure releases the message and throws.
    if (r >= 0) r = append(message);
    if (r < 0) {
        sd_bus_message_unref(message);
        throw BreakpointBusError(BreakpointBusError::Kind::failed, "cannot build a bus call: " + busErrorText(r));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    // The timeout is in microseconds: 30 × 1,000,000 is 30 seconds.
    r = sd_bus_call(bus, message, 30 * 1000000ULL, &error, &answer);
    sd_bus_message_unref(message);
    if (r < 0) {
        using Kind = BreakpointBusError::Kind;
        // The text is copied before the error is freed.
        const std::string text = error.message ? error.message : "bus call failed: " + busErrorText(r);
        // An unknown service or an unowned name means no process holds the destination, reported
        // as notRunning rather than as a breakpoint error.
        const bool notRunning = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                                sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
        // The server's error names map back to kinds: not found, invalid argument, and failed for
        // anything else.
        const Kind kind = sd_bus_error_has_name(&error, ExchangeLogBusNames::notFoundError)          ? Kind::notFound
                          : sd_bus_error_has_name(&error, BreakpointBusNames::invalidArgumentError) ? Kind::invalid
                                                                                                    : Kind::failed;
        sd_bus_error_free(&error);
        if (notRunning) throw ExchangeLogBusError(ExchangeLogBusError::Kind::notRunning, "no Quorvel proxy is running");
        throw BreakpointBusError(kind, text);
    }
    const char* text = nullptr;
    // An answer without a readable string parses as JSON null; malformed JSON in the answer makes
    // json::parse throw.
    std::string result = "null";
    if (sd_bus_message_read(answer, "s", &text) >= 0 && text) result = text;
    sd_bus_message_unref(answer);
    sd_bus_error_free(&error);
    return json::parse(result);
}

} // namespace

json BreakpointBusClient::list() {
    // ListPaused takes no arguments, so append adds nothing.
    return call(bus_->bus.get(), destination_, "ListPaused", [](sd_bus_message*) { return 0; });
}

json BreakpointBusClient::show(uint64_t id, bool bodies) {
    return call(bus_->bus.get(), destination_, "GetPaused",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "tb", id, int(bodies)); });
}

json BreakpointBusClient::resume(uint64_t id, const BreakpointEdits& edits) {
    // The edits travel as a compact JSON string, the one onResume parses.
    const std::string text = QuorvelJSONOutput::encode(breakpointEditsJSON(edits), false);
    return call(bus_->bus.get(), destination_, "ResumePaused",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ts", id, text.c_str()); });
}

json BreakpointBusClient::abort(uint64_t id, bool close) {
    // The close flag is passed as an int for the 'b' argument.
    return call(bus_->bus.get(), destination_, "AbortPaused",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "tb", id, int(close)); });
}

} // namespace quorvel
