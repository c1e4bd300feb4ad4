#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel {

/// File name extensions to media types, read from the system's table (`/etc/mime.types`, lines
/// of "type ext ext…", "#" comments).
class MimeTypes {
public:
    /// Bounds on what a table may hold: its size read, lines, and the length of a name.
    static constexpr size_t maximumBytes = 1024 * 1024;
    static constexpr size_t maximumLines = 20000;
    static constexpr size_t maximumNameLength = 127;

    /// Parses a table's text; lines past the bounds and names too long are left out. An
    /// extension listed twice keeps its first type.
    static MimeTypes parse(std::string_view text);
    /// The system's table, read once (empty when it cannot be read).
    static const MimeTypes& system();

    /// The type of a file name's extension (ignoring ASCII case), or nothing.
    std::string typeOf(std::string_view fileName) const;
    /// The Content-Type value to answer with: the type (with "; charset=utf-8" for text
    /// types), or "application/octet-stream".
    std::string contentType(std::string_view fileName) const;
    size_t size() const { return types_.size(); }

private:
    std::unordered_map<std::string, std::string> types_;
};

} // namespace quorvel
