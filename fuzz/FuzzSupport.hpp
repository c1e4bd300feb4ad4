#pragma once

// Shared by the fuzz targets: a check that stops the run with a message, so a broken property
// is reported as a crash with its input saved.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                       \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                           \
        }                                                                                           \
    } while (false)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

/// The input cut at NUL bytes into `count` texts (missing ones empty, the last takes the rest).
inline std::vector<std::string> segments(const uint8_t* data, size_t size, size_t count) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    while (out.size() + 1 < count) {
        size_t cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        out.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    out.emplace_back(rest);
    out.resize(count);
    return out;
}

} // namespace quorvel::fuzz
