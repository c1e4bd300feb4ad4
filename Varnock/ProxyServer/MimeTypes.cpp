/*
 * Builds the extension-to-type map from the text of a mime.types table and answers lookups from
 * it. `parse` keeps each line's first word that contains a slash as its type and every later word
 * as an extension of that type. `system` parses the file's first `maximumBytes` bytes once into a
 * function-local static that every caller shares. `typeOf` looks up the file name's last extension
 * in lowercase, and `contentType` turns the answer into a header value.
 */
#include "Varnock/ProxyServer/MimeTypes.hpp"

#include <fstream>
#include <iterator>

namespace quorvel {

namespace {

// Only ASCII letters are folded, so other bytes pass through unchanged and lookups do not depend
// on the locale.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    return lower;
}

// Newline is left out because `parse` has already split on '\n'; a '\r' left by CRLF lines counts
// as space here.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Text a browser decodes: the text types and the structured syntaxes of JSON, XML and JavaScript.
bool isTextType(std::string_view type) {
    return type.starts_with("text/") || type == "application/json" || type == "application/xml" ||
           type == "application/javascript" || type == "image/svg+xml" || type.ends_with("+json") ||
           type.ends_with("+xml");
}

} // namespace

MimeTypes MimeTypes::parse(std::string_view text) {
    MimeTypes table;
    if (text.size() > maximumBytes) text = text.substr(0, maximumBytes);
    size_t lines = 0;
    // `lines++` counts every line taken, blank and comment lines included, so at most
    // `maximumLines` are read.
    while (!text.empty() && lines++ < maximumLines) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line need not end in a newline: with none found, `text` becomes empty and the
        // loop ends after this line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        std::string type;
        size_t position = 0;
        while (position < line.size()) {
            while (position < line.size() && isSpace(line[position])) ++position;
            size_t start = position;
            while (position < line.size() && !isSpace(line[position])) ++position;
            if (start == position) break;
            const std::string_view word = line.substr(start, position - start);
            if (word.size() > maximumNameLength) {
                if (type.empty()) break; // a type too long: the whole line goes
                // An over-long extension is skipped on its own, and the rest of the line still
                // counts.
                continue;
            }
            if (type.empty()) {
                // A first word without '/' is not a type, so the whole line is ignored.
                if (word.find('/') == std::string_view::npos) break;
                type = asciiLower(word);
                continue;
            }
            // try_emplace keeps an existing entry, so an extension listed under two types maps to
            // the one on the earlier line.
            table.types_.try_emplace(asciiLower(word), type);
        }
    }
    return table;
}

const MimeTypes& MimeTypes::system() {
    static const MimeTypes table = [] {
        // A missing or unreadable file leaves `text` empty, and `parse` then returns an empty
        // table.
        std::ifstream file("/etc/mime.types", std::ios::binary);
        std::string text;
        if (file) {
            text.resize(maximumBytes);
            file.read(text.data(), std::streamsize(text.size()));
            // gcount is what the read actually got, which shrinks the buffer for a file shorter
            // than the bound.
            text.resize(size_t(file.gcount()));
        }
        return parse(text);
    }();
    return table;
}

std::string MimeTypes::typeOf(std::string_view fileName) const {
    // Only the last path component counts, so the dot in "a.b/file" is not taken for an extension.
    if (const size_t slash = fileName.rfind('/'); slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const size_t dot = fileName.rfind('.');
    // No dot, or a trailing one ("name."), gives no type; ".bashrc" yields the extension "bashrc".
    if (dot == std::string_view::npos || dot + 1 == fileName.size()) return {};
    const auto found = types_.find(asciiLower(fileName.substr(dot + 1)));
    return found == types_.end() ? std::string() : found->second;
}

std::string MimeTypes::contentType(std::string_view fileName) const {
    std::string type = typeOf(fileName);
    if (type.empty()) return "application/octet-stream";
    if (isTextType(type)) type += "; charset=utf-8";
    return type;
}

} // namespace quorvel
