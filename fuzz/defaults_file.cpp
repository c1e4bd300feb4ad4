// The defaults domain file as the application and quorvelctl read it: the typed values, then
// the rule lists stored in it (current and older keys). A write after the read must keep every
// value that was read.
//
// Input: the first byte picks the form. Even: the file text itself. Odd: NUL-separated JSON
// texts stored as data under the list keys, then the older string keys, so the list decoders
// are reached without base64 in the way. Its second bit asks for the write (slow: file system).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "VarnockCore/QuorvelConfigurationRepository.hpp"
#include "VarnockCore/QuorvelConfigurationValidator.hpp"
#include "VarnockCore/QuorvelDefaults.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// A private folder in memory where there is one (writes fsync), removed at exit.
const fs::path& folder() {
    static const fs::path path = [] {
        std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        std::string pattern = base + "/quorvel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { std::error_code ec; fs::remove_all(folder(), ec); });
        return fs::path(pattern);
    }();
    return path;
}

std::string composedFile(const uint8_t* data, size_t size) {
    auto parts = fuzz::segments(data, size, 7);
    const char* dataKeys[] = {"forwardRuleGroups", "headerRules", "corsRules", "mockRules"};
    nlohmann::json document = nlohmann::json::object();
    for (int i = 0; i < 4; ++i)
        if (!parts[i].empty()) document[dataKeys[i]] = {{"data", base64Encode(DefaultsData(parts[i].begin(), parts[i].end()))}};
    if (!parts[4].empty()) document["sourceApps"] = parts[4];
    if (!parts[5].empty()) document["headers"] = parts[5];
    if (!parts[6].empty()) document["corsURLRule"] = parts[6];
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text = (data[0] & 1) ? composedFile(data + 1, size - 1)
                                           : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    const fs::path file = folder() / "domain.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    auto defaults = std::make_shared<QuorvelDefaults>("fuzz", file);
    const DefaultsDictionary before = defaults->dictionary();

    QuorvelConfigurationRepository repository(defaults, nullptr);
    const QuorvelConfigurationSnapshot snapshot = repository.loadSnapshot();
    try {
        (void)QuorvelConfigurationValidator::normalizedSnapshot(snapshot);
    } catch (const std::runtime_error&) {
    }

    if (data[0] & 2) {
        defaults->set("fuzzProbe", true);
        const DefaultsDictionary after = defaults->dictionary();
        FUZZ_CHECK(after.size() == before.size() + (before.count("fuzzProbe") ? 0 : 1));
        for (const auto& [key, value] : before)
            if (key != "fuzzProbe") FUZZ_CHECK(after.at(key) == value);
    }

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) fs::remove(entry.path(), ec);
    return 0;
}
