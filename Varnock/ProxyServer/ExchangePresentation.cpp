/*
 * Turns one logged exchange into what a person sees. presentBody tries an image signature first,
 * then text that parses as JSON within the size and depth limits, then plain UTF-8 text cut on a
 * character boundary, and otherwise a hex excerpt; it adds notes when the stored bytes were cut,
 * content-encoded or shortened. presentWebSocketMessage reuses presentBody, with empty headers,
 * for a frame's payload. It also builds a one-line preview from the opcode, the close code and a
 * whitespace-collapsed prefix of the payload. timingPhases turns the recorded points into
 * consecutive phases, dividing by 1000 into the milliseconds TimingPhase holds. curlCommand
 * rebuilds the request as a shell command and sends bodies that are not plain text through printf
 * into standard input.
 */
#include "Varnock/ProxyServer/ExchangePresentation.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Varnock/Host/ProcessRunner.hpp"
#include "VarnockCore/QuorvelJSONOutput.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {

// substr from position 0 never throws and clamps to the data's size, so a prefix longer than the
// data compares unequal.
bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// NUL and most C0 controls mean a binary body even when the bytes happen to be valid UTF-8.
bool looksLikeText(std::string_view data) {
    if (!text::isValidUTF8(data)) return false;
    return std::none_of(data.begin(), data.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        // Below 0x20, only tab, line feed, carriage return and form feed are accepted; DEL (0x7F)
        // and bytes from 0x80 up pass this test, since the UTF-8 check above already judged them.
        return byte < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f';
    });
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t limit) {
    // A text within the limit is returned whole. This also keeps text[end] below in range, because
    // end starts at limit, which is then less than the size.
    if (text.size() <= limit) return text;
    // Steps back from index limit while the byte there is a continuation byte (10xxxxxx), so the
    // cut falls just before a lead byte. For example, limit 4 over "ab€" (61 62 E2 82 AC) sees AC
    // at 4 and 82 at 3, stops at E2 at 2, and keeps "ab".
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Whole units are rounded down by shifting: 1536 bytes gives 1536 >> 10 = 1, so "1 KiB", and
// anything from 1 MiB up is shown in MiB.
std::string byteCount(size_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < (1u << 20)) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes >> 20) + " MiB";
}

bool mentionsJSON(const HTTPHeaders& headers) {
    // Only the first Content-Type field is consulted. Any type whose lower-cased text contains
    // "json", such as application/problem+json, counts.
    const std::string* type = headers.first("content-type");
    return type && asciiLowercased(*type).find("json") != std::string::npos;
}

} // namespace

// Matches fixed leading bytes. The WebP, BMP and ICO tests also demand a minimum length, and the
// ICO test a nonzero fifth byte, so a bare four-byte ICO-like header does not match.
const char* detectImageType(std::string_view data) {
    if (startsWith(data, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
    if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
    if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.size() >= 26 && startsWith(data, "BM")) return "image/bmp";
    // The explicit length 4 is needed because the literal holds NUL bytes, where a constructor
    // that measures a C string would stop.
    if (data.size() >= 22 && startsWith(data, std::string_view("\0\0\1\0", 4)) && data[4] != 0) return "image/x-icon";
    return nullptr;
}

std::string prettyJSON(std::string_view text, size_t maximumDepth) {
    // A hostile body must not exhaust the stack: printing recurses.
    if (jsonNestsDeeperThan(text, maximumDepth)) return {};
    // With no callback and exceptions turned off, bad input gives a discarded value instead of
    // throwing; ordered_json keeps keys in their source order.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return {};
    // Uses a two-space indent and leaves non-ASCII as UTF-8 (ensure_ascii false); invalid UTF-8
    // inside strings is replaced rather than making dump throw.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string hexExcerpt(std::string_view data, size_t limit) {
    // Each 16-byte row is an 8-digit hex offset, then 16 hex bytes with an extra space after the
    // eighth, then the printable ASCII between bars. For example, 20 bytes give two rows, and the
    // second is padded with three spaces per missing byte.
    const size_t shown = std::min(data.size(), limit);
    std::string out;
    out.reserve((shown / 16 + 1) * 78);
    char line[32];
    for (size_t offset = 0; offset < shown; offset += 16) {
        std::snprintf(line, sizeof line, "%08zx ", offset);
        out += line;
        std::string ascii;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (offset + i < shown) {
                auto byte = static_cast<unsigned char>(data[offset + i]);
                std::snprintf(line, sizeof line, " %02x", byte);
                out += line;
                // Only 0x20–0x7E show as themselves in the ASCII column; every other byte shows as
                // a dot.
                ascii += (byte >= 0x20 && byte < 0x7F) ? char(byte) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  |" + ascii + "|\n";
    }
    return out;
}

BodyPresentation presentBody(const ExchangeBody& body, const HTTPHeaders& headers,
                             const BodyPresentation::Limits& limits) {
    BodyPresentation view;
    // A cut body reports both its full size and the size of the stored prefix; the note is added
    // even when nothing was stored.
    if (body.cut)
        view.notes.push_back("共 " + byteCount(body.size) + "，超过记录上限，只保存了前 " + byteCount(body.data.size()));
    // An empty body stays Kind::empty but keeps any cut note.
    if (body.data.empty()) return view;

    const std::string* encoding = headers.first("content-encoding");
    // Any Content-Encoding other than identity (compared in lower case) marks the stored bytes as
    // encoded, so image and text sniffing is skipped and the body goes to hex.
    const bool encoded = encoding && !encoding->empty() && asciiLowercased(*encoding) != "identity";
    if (encoded) view.notes.push_back("内容编码 " + *encoding + "：保存的是编码后的字节");

    if (!encoded) {
        if (const char* type = detectImageType(body.data)) {
            view.kind = BodyPresentation::Kind::image;
            view.imageType = type;
            return view;
        }
        if (looksLikeText(body.data)) {
            std::string_view data = body.data;
            // JSON is tried when a header mentions JSON or when the first non-whitespace byte
            // opens an object or array. It is tried only when the whole body fits textBytes, so
            // the JSON path always works on the complete body.
            const auto firstSignificant = data.find_first_not_of(" \t\r\n");
            const bool jsonShaped =
                firstSignificant != std::string_view::npos && (data[firstSignificant] == '{' || data[firstSignificant] == '[');
            if ((mentionsJSON(headers) || jsonShaped) && data.size() <= limits.textBytes) {
                // When pretty printing gives nothing (invalid JSON or nesting too deep), the body
                // falls through to plain text.
                if (std::string pretty = prettyJSON(data, limits.jsonDepth); !pretty.empty()) {
                    view.kind = BodyPresentation::Kind::json;
                    view.text = std::move(pretty);
                    return view;
                }
            }
            view.kind = BodyPresentation::Kind::text;
            // Text longer than textBytes is cut on a UTF-8 boundary, and the note gives the bytes
            // actually kept.
            view.text = std::string(utf8Prefix(data, limits.textBytes));
            if (view.text.size() < data.size()) view.notes.push_back("只显示前 " + byteCount(view.text.size()));
            return view;
        }
    }
    // Encoded bodies, and bodies that are neither images nor text, end here; the note names the
    // hex limit, not the stored size.
    view.kind = BodyPresentation::Kind::hex;
    view.text = hexExcerpt(body.data, limits.hexBytes);
    if (body.data.size() > limits.hexBytes) view.notes.push_back("只显示前 " + byteCount(limits.hexBytes) + " 的十六进制");
    return view;
}

WebSocketMessagePresentation presentWebSocketMessage(const WebSocketMessage& message, size_t previewBytes,
                                                     const BodyPresentation::Limits& limits) {
    WebSocketMessagePresentation view;
    view.arrow = message.fromClient ? "↑" : "↓";
    view.sizeText = byteCount(size_t(message.size));
    if (message.compressed) view.sizeText += "（压缩后 " + byteCount(size_t(message.wireSize)) + "）";
    // The payload is wrapped as an ExchangeBody to get the same image/JSON/text/hex choice. With
    // empty headers, JSON is detected only by a leading brace or bracket.
    ExchangeBody body{message.payload, message.size, message.cut, {}};
    view.body = presentBody(body, {}, limits);
    switch (message.opcode) {
    // A close frame's preview is its code and, when readable, its reason, without any payload
    // text; it returns before the general preview below.
    case WebSocketOpcode::close:
        view.preview = "关闭";
        if (message.closeCode) view.preview += " " + std::to_string(*message.closeCode);
        if (!message.closeReason.empty() && looksLikeText(message.closeReason))
            view.preview += " " + std::string(utf8Prefix(message.closeReason, previewBytes));
        return view;
    case WebSocketOpcode::ping:
    // Ping and pong are named by opcode and then fall through, so any payload text is appended
    // after the name.
    case WebSocketOpcode::pong: view.preview = webSocketOpcodeName(message.opcode); break;
    default: break;
    }
    // An empty payload gets "（空）" only when no opcode name was set, so an empty ping reads as just
    // its name.
    if (message.payload.empty()) {
        if (view.preview.empty()) view.preview = "（空）";
        return view;
    }
    std::string line;
    // A cut text frame is tried even when its end may split a character. For example, "  a\n\nb"
    // becomes "a b": leading blanks are dropped and each run collapses to one space.
    if (text::isValidUTF8(message.payload) || (message.cut && message.opcode == WebSocketOpcode::text)) {
        // One line: every run of whitespace or control characters becomes one space.
        for (char c : utf8Prefix(message.payload, previewBytes)) {
            const bool blank = static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
            if (!blank) line += c;
            else if (!line.empty() && line.back() != ' ') line += ' ';
        }
        if (!text::isValidUTF8(line)) line.clear(); // a cut message may still end inside a character
    }
    // A payload that gave no text, or only blanks, falls back to a size label.
    if (line.empty()) line = "二进制 " + byteCount(size_t(message.size));
    view.preview = view.preview.empty() ? line : view.preview + " " + line;
    return view;
}

bool webSocketMessageMatches(const WebSocketMessage& message, std::string_view filter) {
    // Apart from the empty filter, the payload and the close reason are searched, each only when
    // it is valid UTF-8, so a binary payload never matches.
    if (filter.empty()) return true;
    for (std::string_view haystack : {std::string_view(message.payload), std::string_view(message.closeReason)})
        if (text::isValidUTF8(haystack) && text::containsIgnoringCase(haystack, filter)) return true;
    return false;
}

std::vector<TimingPhase> timingPhases(const ExchangeTimings& timings) {
    // The points are in the order of the exchange; a negative point means unknown and is skipped.
    const std::array<std::pair<const char*, int64_t>, 5> points = {{
        {"decide", timings.decided},
        {"connect", timings.upstreamConnected},
        {"tls", timings.tlsDone},
        {"wait", timings.firstResponseByte},
        {"receive", timings.end},
    }};
    std::vector<TimingPhase> phases;
    // The first known phase starts at 0, the exchange's start.
    int64_t last = 0;
    for (const auto& [name, point] : points) {
        if (point < 0) continue;
        // Clamping to the previous end keeps phases from running backwards. With decided 2000,
        // upstreamConnected -1 and tlsDone 1500: decide spans 0–2 ms, connect is skipped, and tls
        // spans 2–2 ms.
        const int64_t at = std::max(point, last);
        phases.push_back({name, double(last) / 1000.0, double(at) / 1000.0});
        last = at;
    }
    return phases;
}

namespace {

// Fields curl writes itself from the URL and the body, and those that belong to one hop.
bool isCurlOwnedHeader(std::string_view name) {
    // Names are compared case-insensitively. Connection-scoped fields are dropped along with the
    // three that curl derives.
    return equalsIgnoringCase(name, "host") || equalsIgnoringCase(name, "content-length") ||
           equalsIgnoringCase(name, "transfer-encoding") || isConnectionScopedHeader(name);
}

// A printf format that writes the bytes exactly: printable ASCII as itself, the rest as octal.
std::string printfFormat(std::string_view data) {
    std::string format;
    format.reserve(data.size() * 2);
    char escape[8];
    for (char c : data) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            format += "%%";
        } else if (c == '\\') {
            format += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F && c != '\'') {
            format += c;
        } else {
            // Octal escapes always have three digits, so a following digit cannot extend them:
            // byte 0x01 followed by '7' gives \0017.
            std::snprintf(escape, sizeof escape, "\\%03o", byte);
            format += escape;
        }
    }
    return format;
}

// Bare when no character is special to the shell, so that the command stays readable.
std::string shellWord(const std::string& text) {
    // An empty string is never plain, so it is quoted and still forms an argument.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
    });
    return plain ? text : shellQuoted(text);
}

} // namespace

std::string curlCommand(const ExchangeRecord& record) {
    // Tunnels, and records without a method or URL, yield an empty string.
    if (record.kind == ExchangeKind::tunnel || record.method.empty() || record.url.empty()) return {};
    const std::string_view body = record.requestBody.data;
    // curl reads a file for an argument that starts with '@': such a body, and any that is not
    // plain text, goes through standard input instead.
    const bool bodyAsArgument = !body.empty() && looksLikeText(body) && body.front() != '@';

    std::vector<std::string> arguments;
    // HEAD uses --head. GET needs no flag, and POST with a body is what --data-binary sends by
    // default, so only other methods and a bodiless POST get -X.
    if (record.method == "HEAD") {
        arguments.push_back("--head");
    } else if (record.method != "GET" && !(record.method == "POST" && !body.empty())) {
        arguments.push_back("-X");
        arguments.push_back(record.method);
    }
    for (const auto& field : record.requestHeaders) {
        if (isCurlOwnedHeader(field.name)) continue;
        arguments.push_back("-H");
        // "Name:" alone would make curl drop the header; "Name;" sends it empty.
        arguments.push_back(field.value.empty() ? field.name + ";" : field.name + ": " + field.value);
    }
    if (!body.empty()) {
        arguments.push_back("--data-binary");
        // "@-" makes curl read the body from standard input, which the printf prefix added below
        // supplies.
        arguments.push_back(bodyAsArgument ? std::string(body) : std::string("@-"));
    }
    arguments.push_back(record.url);

    std::string command = "curl";
    // Every argument, the URL included, goes through shellWord, so only arguments with
    // shell-special characters are quoted.
    for (const auto& argument : arguments) command += " " + shellWord(argument);
    if (!body.empty() && !bodyAsArgument) command = "printf " + shellQuoted(printfFormat(body)) + " | " + command;
    return command;
}

} // namespace quorvel
