#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// The exchanges as a HAR 1.2 document ({"log":{…}}): bodies as text when they are UTF-8,
/// else base64; timings mapped to HAR's phases with -1 where unknown; the application, the
/// rules that acted, the kind and the outcome in "_"-prefixed fields.
nlohmann::json harDocument(const std::vector<ExchangeRecordPtr>& records, const std::string& creatorVersion);

/// The same document (compact, keys sorted) written piece by piece through `write`, one entry at
/// a time, so that only one entry is ever held as text. Stops at the first `write` that fails
/// and returns false then.
bool writeHARDocument(const std::vector<ExchangeRecordPtr>& records, const std::string& creatorVersion,
                      const std::function<bool(std::string_view)>& write);

/// One exchange as a HAR entry.
nlohmann::json harEntry(const ExchangeRecord& record);

} // namespace quorvel
