// KDE's kioslaverc: reading a value, and replacing or adding one while every other line stays.
// A value set must read back as set (trimmed, as KConfig reads it).
//
// Input: the file, the value to set, then the group and key (defaults: the proxy group and
// httpProxy), NUL-separated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Varnock/Host/DesktopProxyBackend.hpp"
#include "VarnockCore/Text.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 4);
    const std::string group = parts[2].empty() ? KioslavercFile::proxyGroup : parts[2];
    const std::string key = parts[3].empty() ? "httpProxy" : parts[3];

    KioslavercFile file(parts[0]);
    (void)file.value(group, key);
    (void)DesktopProxyBackend::parseKDEProxyValue(file.value(KioslavercFile::proxyGroup, "httpProxy").value_or(""));

    // Keys and groups are ours (fixed names); only values come from outside. A line break
    // cannot be stored in a one-line value, so such values are not expected to read back.
    const bool plainName = group.find_first_of("[]\r\n") == std::string::npos &&
                           key.find_first_of("=[]\r\n") == std::string::npos && !text::trimmed(key).empty() &&
                           text::trimmed(key) == key && text::trimmed(group) == group;
    const std::string& value = parts[1];
    file.setValue(group, key, value);
    KioslavercFile reread(file.contents());
    if (plainName && value.find_first_of("\r\n") == std::string::npos) {
        FUZZ_CHECK(reread.value(group, key) == text::trimmed(value));
    }
    return 0;
}
