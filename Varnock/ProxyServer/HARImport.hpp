#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// What a HAR file may hold to be opened: the traffic log's own caps.
struct HARImportLimits {
    size_t maximumBytes = 64u << 20;  ///< the file (the log's byte cap)
    size_t maximumEntries = 2000;     ///< entries (the log's exchange cap)
    size_t bodyCap = 1u << 20;        ///< bytes kept per body; longer ones are cut, as live ones are
    size_t maximumHeaders = 1000;     ///< fields per message
    size_t maximumTextBytes = 64 * 1024; ///< method, URL, header name or value, status text

    /// The caps of `log`.
    static HARImportLimits of(const ExchangeLog& log);
};

/// A HAR file that cannot be opened: not JSON, not HAR, or past a cap (the message says which).
class HARImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The entries of a HAR 1.2 document (this proxy's exports and browsers' devtools exports) as
/// records marked `imported`: method, URL, version, headers, bodies (text or base64), status,
/// start time and total time, and this proxy's own "_"-fields where present (kind, app, rules,
/// outcome, target, error). Entries without a request method and URL are skipped. Throws
/// HARImportError.
std::vector<ExchangeRecord> readHAR(std::string_view text, const HARImportLimits& limits);

/// Adds the records to `log` as finished exchanges (new ids, in order) and returns the ids;
/// none while the log is off.
std::vector<uint64_t> importHARRecords(ExchangeLog& log, std::vector<ExchangeRecord> records);

/// Milliseconds since the epoch of an ISO 8601 date-time ("2024-05-01T10:00:00.123Z",
/// "…+02:00"); -1 when it is not one.
int64_t parseISODateTime(std::string_view text);

} // namespace quorvel
