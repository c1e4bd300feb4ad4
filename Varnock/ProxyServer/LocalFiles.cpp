/*
 * Finds the file a local file rule serves and plans the HTTP answer for it. lookUpLocalFile opens
 * the rule path, and a regular file there is served as is. For a folder, the mapped relative path
 * goes through openBeneath: openat2 with RESOLVE_BENEATH first, else openat plus a check of the
 * opened file's real path under /proc. servedFile accepts only regular files. planFileAnswer then
 * turns the file's stat data and the request's method, conditional and Range headers into a
 * status, headers and the byte span to send, using the date, tag and range helpers. FileDescriptor
 * owns each descriptor, so every early return closes what it opened.
 */
#include "Varnock/ProxyServer/LocalFiles.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

namespace quorvel {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Self-assignment is skipped so the held descriptor is not closed and then taken back.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_NONBLOCK: a FIFO planted in the folder must not block the loop on open; it is refused
// below as not a regular file.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// The kernel keeps a link per open descriptor under /proc/self/fd; an empty result means it could
// not be read.
std::string realPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char resolved[PATH_MAX];
    // One byte is held back, and the string is built from the returned length, since readlink does
    // not add a terminator.
    const ssize_t size = ::readlink(link, resolved, sizeof resolved - 1);
    if (size <= 0) return {};
    return std::string(resolved, size_t(size));
}

BeneathResult fallbackOpenBeneath(int root, const std::string& relative) {
    BeneathResult result;
    const std::string rootPath = realPathOf(root);
    // Without the folder's real path there is nothing to compare with, so the open is refused.
    if (rootPath.empty()) {
        result.error = EACCES;
        return result;
    }
    const int fd = ::openat(root, relative.c_str(), kOpenFlags);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    FileDescriptor file(fd);
    // Whatever links were followed, the file opened is what counts: its real path must lie
    // under the folder's.
    const std::string opened = realPathOf(file.get());
    // The trailing slash stops a sibling such as /srv/site2 from passing for the folder /srv/site;
    // "/" is already its own prefix.
    const std::string prefix = rootPath == "/" ? rootPath : rootPath + "/";
    if (opened.empty() || !opened.starts_with(prefix)) {
        // EXDEV is the same error openat2 gives for a path that leaves the folder, so callers see
        // one code either way.
        result.error = EXDEV;
        return result;
    }
    result.file = std::move(file);
    return result;
}

} // namespace

BeneathResult openBeneath(int root, const std::string& relative, BeneathOpening opening) {
    // Absolute names and ".." are never produced by the URL mapping; refused here as well so
    // that the fallback (plain openat) never sees one.
    BeneathResult result;
    // An embedded NUL would cut the C string short, so it is refused along with empty and absolute
    // names.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos) {
        result.error = EXDEV;
        return result;
    }
    // The loop runs to size() inclusive so the last component is checked too. Example: "a/../b"
    // stops at its second component.
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) {
            result.error = EXDEV;
            return result;
        }
        start = end + 1;
    }
    // Shared by all calls and threads: once any call sees ENOSYS, later calls go straight to the
    // fallback.
    static std::atomic<bool> openat2Missing{false};
    if (opening == BeneathOpening::automatic && !openat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = uint64_t(kOpenFlags);
        // RESOLVE_BENEATH refuses any step outside root, through ".." or a symbolic link;
        // RESOLVE_NO_MAGICLINKS refuses /proc-style links.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) {
            result.file = FileDescriptor(int(fd));
            return result;
        }
        // Kernels before 5.6 (and some sandboxes) lack it: the equivalent check follows.
        if (errno != ENOSYS && errno != EPERM) {
            // A real open error such as ENOENT is final; only a missing or forbidden openat2 goes
            // on to the fallback.
            result.error = errno;
            return result;
        }
        // EPERM is retried with the fallback on each call; only ENOSYS is remembered.
        if (errno == ENOSYS) openat2Missing.store(true, std::memory_order_relaxed);
    }
    return fallbackOpenBeneath(root, relative);
}

namespace {

LocalFileLookup failed(int status, std::string path, std::string message) {
    LocalFileLookup lookup;
    lookup.status = status;
    lookup.path = std::move(path);
    lookup.message = std::move(message);
    return lookup;
}

LocalFileLookup failedOpen(int error, const std::string& path) {
    // ENOENT, ENOTDIR and ENAMETOOLONG become 404; EXDEV and ELOOP become 403 as leaving the
    // folder; any other error is a 403 quoting the system's message.
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG: return failed(404, path, "本地文件不存在：" + path);
    case EXDEV:
    case ELOOP: return failed(403, path, "路径越出本地文件夹，已拒绝：" + path);
    default: return failed(403, path, "无法读取本地文件：" + path + "（" + std::strerror(error) + "）");
    }
}

// The open file if it is a regular file.
LocalFileLookup servedFile(FileDescriptor file, std::string path) {
    LocalFileLookup lookup;
    lookup.path = std::move(path);
    // fstat on the open descriptor describes what was opened, not whatever the path names by now.
    if (::fstat(file.get(), &lookup.info) != 0) return failedOpen(errno, lookup.path);
    if (S_ISDIR(lookup.info.st_mode)) return failed(404, lookup.path, "是文件夹，不列出内容：" + lookup.path);
    // FIFOs, devices and sockets are refused as 403; O_NONBLOCK at open kept a FIFO from blocking
    // before this check.
    if (!S_ISREG(lookup.info.st_mode)) return failed(403, lookup.path, "不是普通文件：" + lookup.path);
    lookup.status = 200;
    lookup.file = std::move(file);
    return lookup;
}

} // namespace

LocalFileLookup lookUpLocalFile(const std::string& rulePath, const LocalFilePath& mapped, BeneathOpening opening) {
    // The rule's own path is the user's choice: links in it are followed.
    const int rootFd = ::open(rulePath.c_str(), kOpenFlags);
    // A missing or unopenable rule path is reported against the rule path itself.
    if (rootFd < 0) return failedOpen(errno, rulePath);
    FileDescriptor root(rootFd);
    struct stat rootInfo {};
    if (::fstat(root.get(), &rootInfo) != 0) return failedOpen(errno, rulePath);
    // A rule naming a single file answers every URL with it; the mapped path is not used.
    if (S_ISREG(rootInfo.st_mode)) return servedFile(std::move(root), rulePath);
    if (!S_ISDIR(rootInfo.st_mode)) return failed(403, rulePath, "不是普通文件：" + rulePath);

    std::string base = rulePath;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string relative = mapped.relative;
    // Example: "docs" with wantsIndex becomes "docs/index.html"; an empty relative path becomes
    // "index.html".
    if (mapped.wantsIndex) relative += relative.empty() ? "index.html" : "/index.html";
    const std::string path = base + (base == "/" ? "" : "/") + relative;
    // The refusal is checked only after the rule path is known to be a folder, and its 403 names
    // the folder, not the joined path.
    if (mapped.refused()) return failed(403, base, mapped.refusal + "，已拒绝（本地文件夹 " + base + "）");
    // The open goes through the folder's descriptor and the relative name; the joined path is only
    // for messages and the log.
    auto opened = openBeneath(root.get(), relative, opening);
    if (!opened.file) return failedOpen(opened.error, path);
    return servedFile(std::move(opened.file), path);
}

// MARK: HTTP semantics

namespace {

// Indexed by tm_wday and tm_mon; httpDate keeps both indexes in range with % 7 and % 12.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> decimal(std::string_view digits) {
    // Nineteen digits always fit in 64 bits; from_chars must consume every character, so "+5" and
    // "12a" are refused.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string hex(uint64_t value) {
    // Seventeen characters hold the sixteen hex digits of any 64-bit value, so the conversion
    // cannot run out of room.
    char buffer[17];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    (void)error;
    return std::string(buffer, end);
}

// The opaque part of a tag, "W/" dropped (weak comparison, RFC 9110 section 8.8.3.2).
std::string_view opaqueTag(std::string_view tag) {
    tag = trimmedSpaces(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

} // namespace

std::string httpDate(std::time_t time) {
    struct tm parts {};
    // gmtime_r breaks the time down in UTC, as the GMT suffix requires.
    gmtime_r(&time, &parts);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7], parts.tm_mday,
                  kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    text = trimmedSpaces(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ' || text.substr(26) != "GMT")
        return std::nullopt;
    // A non-digit gives -1, which the range checks below turn into a refusal.
    auto number = [&](size_t at, size_t length) -> int {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    struct tm parts {};
    parts.tm_mday = number(5, 2);
    // Years before 1900 give a negative tm_year and are refused.
    parts.tm_year = number(12, 4) - 1900;
    parts.tm_hour = number(17, 2);
    parts.tm_min = number(20, 2);
    parts.tm_sec = number(23, 2);
    parts.tm_mon = -1;
    // An unknown month name leaves tm_mon at -1. The weekday name is not checked.
    for (int month = 0; month < 12; ++month)
        if (text.substr(8, 3) == kMonths[month]) parts.tm_mon = month;
    if (parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_year < 0 || parts.tm_hour < 0 || parts.tm_hour > 23 ||
        parts.tm_min < 0 || parts.tm_min > 59 || parts.tm_sec < 0 || parts.tm_sec > 60 || parts.tm_mon < 0)
        return std::nullopt;
    // timegm reads the fields as UTC, matching the GMT in the text.
    return timegm(&parts);
}

std::string entityTag(const struct stat& info) {
    // Nanoseconds are included, so two writes within one second still change the tag.
    const uint64_t modified = uint64_t(info.st_mtim.tv_sec) * 1000000000ull + uint64_t(info.st_mtim.tv_nsec);
    // Example: inode 0x1a and size 0x400 give a tag beginning "1a-400-".
    return "\"" + hex(uint64_t(info.st_ino)) + "-" + hex(uint64_t(info.st_size)) + "-" + hex(modified) + "\"";
}

bool noneMatchCovers(std::string_view ifNoneMatch, std::string_view tag) {
    // "*" matches any existing file.
    if (trimmedSpaces(ifNoneMatch) == "*") return true;
    const std::string_view wanted = opaqueTag(tag);
    size_t start = 0;
    // The loop runs one past the last comma so the final entry is tested too; entries are compared
    // with spaces trimmed and "W/" dropped.
    while (start <= ifNoneMatch.size()) {
        size_t end = ifNoneMatch.find(',', start);
        if (end == std::string_view::npos) end = ifNoneMatch.size();
        if (opaqueTag(ifNoneMatch.substr(start, end - start)) == wanted) return true;
        start = end + 1;
    }
    return false;
}

ByteRangeRequest parseByteRange(std::string_view value, uint64_t size) {
    ByteRangeRequest whole;
    value = trimmedSpaces(value);
    // Another unit, or no "bytes=", is ignored, and the whole file is served.
    if (value.size() < 6 || !equalsIgnoringCase(value.substr(0, 6), "bytes=")) return whole;
    value = trimmedSpaces(value.substr(6));
    // Several ranges would need a multipart answer: the whole file is a valid answer instead.
    if (value.find(',') != std::string_view::npos) return whole;
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view firstText = trimmedSpaces(value.substr(0, dash));
    const std::string_view lastText = trimmedSpaces(value.substr(dash + 1));
    ByteRangeRequest unsatisfiable{ByteRangeRequest::Kind::unsatisfiable, 0, 0};
    if (firstText.empty()) {
        // A suffix: the last N bytes.
        const auto count = decimal(lastText);
        if (!count) return whole;
        // A zero-length suffix, or any suffix of an empty file, cannot be satisfied.
        if (*count == 0 || size == 0) return unsatisfiable;
        // Example: a size of 1000 with "bytes=-200" gives 800–999; "bytes=-5000" is capped to
        // 0–999.
        return {ByteRangeRequest::Kind::range, size - std::min(*count, size), size - 1};
    }
    const auto first = decimal(firstText);
    if (!first) return whole;
    std::optional<uint64_t> last;
    if (!lastText.empty()) {
        last = decimal(lastText);
        // A malformed end or an end before the start makes the header invalid, and an invalid
        // Range is ignored, not refused.
        if (!last || *last < *first) return whole;
    }
    // A start at or past the end of the file is 416.
    if (*first >= size) return unsatisfiable;
    // An open or over-long end is capped at the last byte: a size of 1000 with "bytes=900-5000"
    // gives 900–999.
    return {ByteRangeRequest::Kind::range, *first, std::min(last.value_or(size - 1), size - 1)};
}

FileAnswerPlan planFileAnswer(std::string_view method, const HTTPHeaders& requestHeaders, const struct stat& info,
                              const std::string& contentType) {
    FileAnswerPlan plan;
    auto& head = plan.head;
    auto setStatus = [&](int status) {
        head.status = status;
        head.reason = std::string(standardReasonPhrase(status));
    };
    // Other methods get 405 before any file header is added.
    if (method != "GET" && method != "HEAD") {
        setStatus(405);
        plan.text = "本地文件只支持 GET 和 HEAD，不支持 " + std::string(method) + "\n";
        head.headers.add("Allow", "GET, HEAD");
        head.headers.add("Content-Type", "text/plain; charset=utf-8");
        head.headers.add("Content-Length", std::to_string(plan.text.size()));
        return plan;
    }
    const uint64_t size = uint64_t(info.st_size);
    const std::string tag = entityTag(info);
    const std::string modified = httpDate(info.st_mtim.tv_sec);
    // Edits on disk must show at once: the browser may keep the file but asks every time.
    head.headers.add("Cache-Control", "no-cache");
    head.headers.add("ETag", tag);
    head.headers.add("Last-Modified", modified);
    head.headers.add("Accept-Ranges", "bytes");
    head.headers.add("Content-Type", contentType);

    // RFC 9110 section 13.2.2: If-None-Match decides when present, else If-Modified-Since.
    bool notModified = false;
    // If-None-Match, when present, decides alone even when it does not match; a malformed
    // If-Modified-Since is ignored.
    if (const std::string* noneMatch = requestHeaders.first("if-none-match")) {
        notModified = noneMatchCovers(*noneMatch, tag);
    } else if (const std::string* since = requestHeaders.first("if-modified-since")) {
        // HTTP dates carry whole seconds, so only the file's seconds are compared; a file changed
        // at or before that second is unchanged.
        if (auto date = parseHTTPDate(*since)) notModified = info.st_mtim.tv_sec <= *date;
    }
    if (notModified) {
        setStatus(304);
        // The 304 keeps the validators and Cache-Control but drops Content-Type and carries no
        // Content-Length.
        head.headers.remove("Content-Type");
        return plan;
    }

    ByteRangeRequest range;
    // Range is honoured only on GET; a HEAD gets the 200 head for the whole file.
    if (const std::string* rangeValue = requestHeaders.first("range"); rangeValue && method == "GET") {
        bool current = true;
        if (const std::string* ifRange = requestHeaders.first("if-range")) {
            const std::string_view condition = trimmedSpaces(*ifRange);
            // A tag must match strongly; a date must be the file's own.
            current = condition.starts_with("\"") ? condition == tag : condition == modified;
        }
        // A stale If-Range leaves the kind as whole, so the full current file is sent.
        if (current) range = parseByteRange(*rangeValue, size);
    }
    switch (range.kind) {
    case ByteRangeRequest::Kind::unsatisfiable:
        setStatus(416);
        head.headers.add("Content-Range", "bytes */" + std::to_string(size));
        head.headers.add("Content-Length", "0");
        return plan;
    case ByteRangeRequest::Kind::range:
        setStatus(206);
        plan.offset = range.first;
        // Example: the range 900–999 sends 100 bytes starting at offset 900.
        plan.length = range.last - range.first + 1;
        head.headers.add("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(size));
        break;
    case ByteRangeRequest::Kind::whole:
        setStatus(200);
        plan.length = size;
        break;
    }
    head.headers.add("Content-Length", std::to_string(plan.length));
    // HEAD and empty files send no bytes, so the sender writes only the head.
    plan.sendsFile = method == "GET" && plan.length > 0;
    return plan;
}

} // namespace quorvel
