// Desktop entries: the [Desktop Entry] group of a .desktop file and the program an Exec= value
// runs (quoting, escapes, field codes, env and flatpak wrappers).
#include <cstddef>
#include <cstdint>
#include <string>

#include "VarnockCore/DesktopEntries.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)executableNameFromExec(text);

    if (auto entry = parseDesktopEntry(text, "fuzz", "/nonexistent/fuzz.desktop")) {
        FUZZ_CHECK(entry->executableName == executableNameFromExec(entry->exec));
        for (const auto& category : entry->categories) {
            FUZZ_CHECK(!category.empty());
            FUZZ_CHECK(entry->hasCategory(category));
        }
        (void)entry->isVisibleApplication();
    }
    return 0;
}
