#pragma once

// Answering requests from files on disk: finding the file a local file rule points a request at
// without ever leaving the rule's folder, and the answer a static file server gives for it
// (conditional requests, single byte ranges). No sockets here: the sender streams the plan.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Varnock/ProxyServer/HTTPMessage.hpp"
#include "VarnockCore/LocalFileRules.hpp"

namespace quorvel {

/// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

/// How a path is opened under a folder: with openat2(RESOLVE_BENEATH) when the kernel has it
/// (`automatic`), or always with the fallback (openat, then the opened file's real path checked
/// to lie under the folder's), which tests use to cover kernels without openat2.
enum class BeneathOpening { automatic, fallback };

/// Opens `relative` (plain names joined by "/") under the folder `root` for reading. Symbolic
/// links are followed only while they stay under the folder. Returns the descriptor, or an
/// errno value: EXDEV for a path that leaves the folder, the open's own error otherwise.
struct BeneathResult {
    FileDescriptor file;
    int error = 0;
};
BeneathResult openBeneath(int root, const std::string& relative, BeneathOpening opening = BeneathOpening::automatic);

/// The file a request is answered with, or why there is none.
struct LocalFileLookup {
    /// 200 when `file` is open, else 403 or 404.
    int status = 404;
    /// The path looked up (shown in the 404 text, the traffic log and `explain`).
    std::string path;
    /// A one-line reason for a 403 or 404.
    std::string message;
    FileDescriptor file;
    struct stat info {};
};

/// Looks a request up: a rule path naming a file is that file whatever the URL; a folder maps
/// `mapped` into it (its index.html for a path ending in "/"); a refused path is a 403, a
/// missing file (or a folder without an index: no listings) a 404, an unreadable one a 403.
/// Only regular files are served. Read fresh on every call.
LocalFileLookup lookUpLocalFile(const std::string& rulePath, const LocalFilePath& mapped,
                                BeneathOpening opening = BeneathOpening::automatic);

/// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 section 5.6.7).
std::string httpDate(std::time_t time);
/// An IMF-fixdate, or nothing.
std::optional<std::time_t> parseHTTPDate(std::string_view text);
/// The file's entity tag (from its inode, size and modification time): changes whenever the
/// file is replaced or written.
std::string entityTag(const struct stat& info);
/// Whether an If-None-Match value ("*" or a list of tags) covers `tag` (weak comparison).
bool noneMatchCovers(std::string_view ifNoneMatch, std::string_view tag);

/// A Range header against a file's size: absent or not a single byte range (served whole),
/// one satisfiable range, or unsatisfiable (416).
struct ByteRangeRequest {
    enum class Kind { whole, range, unsatisfiable };
    Kind kind = Kind::whole;
    uint64_t first = 0, last = 0; ///< inclusive, within the size, for `range`
};
ByteRangeRequest parseByteRange(std::string_view value, uint64_t size);

/// The answer to a request for an open file: status, headers, and the part of the file to send.
struct FileAnswerPlan {
    HTTPResponseHead head;
    /// The bytes of the file sent after the head (none for HEAD, 304, 405, 416).
    uint64_t offset = 0, length = 0;
    bool sendsFile = false;
    /// A short text body instead (405).
    std::string text;
};
/// GET and HEAD are served (If-None-Match, else If-Modified-Since → 304; If-Range; one Range →
/// 206 or 416); any other method gets 405 with Allow. `contentType` is the file's type.
FileAnswerPlan planFileAnswer(std::string_view method, const HTTPHeaders& requestHeaders, const struct stat& info,
                              const std::string& contentType);

} // namespace quorvel
