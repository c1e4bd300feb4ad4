#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel {

/// The exchanges as a HAR 1.2 document ({"log":{…}}): bodies as text when they are UTF-8,
/// else base64; timings mapped to HAR's phases with -1 where unknown; the application, the
/// rules that acted, the kind and the outcome in "_"-prefixed fields.
nlohmann::json harDocument(const std::vector<ExchangeRecordPtr>& records, const std::string& creatorVersion);

/// One exchange as a HAR entry.
nlohmann::json harEntry(const ExchangeRecord& record);

} // namespace quorvel
