// URL paths mapped into a local file rule's folder and opened there: whatever the path, a
// file that opens lies under the folder. The folder holds links that lead out (absolute,
// relative, to the parent) and a secret beside it. The first byte picks openat2 or the
// fallback check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Varnock/ProxyServer/LocalFiles.hpp"
#include "VarnockCore/LocalFileRules.hpp"
#include "FuzzSupport.hpp"

using namespace quorvel;

namespace {

// Creates or truncates the file with mode 0600 and aborts on any open or write failure, so a
// fixture that is missing can't quietly weaken the checks below.
void writeText(const std::string& path, const char* text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (::write(fd, text, std::char_traits<char>::length(text)) < 0) std::abort();
    ::close(fd);
}

// The folder's real path, built once per process.
const std::string& siteFolder() {
    // The lambda runs once per process. The folder name goes through realpath so that it compares
    // equal to what /proc/self/fd reports for an opened file, even if /tmp itself is reached
    // through a link.
    static const std::string site = [] {
        char pattern[] = "/tmp/quorvel-fuzz-local-XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        char resolved[PATH_MAX];
        if (!::realpath(pattern, resolved)) std::abort();
        const std::string base = resolved, site = base + "/site";
        ::mkdir(site.c_str(), 0700);
        ::mkdir((site + "/js").c_str(), 0700);
        ::mkdir((site + "/a").c_str(), 0700);
        writeText(site + "/index.html", "index");
        writeText(site + "/js/app.js", "app");
        writeText(site + "/a/index.html", "a");
        // The secret lies beside the site folder, so every link created next (absolute, relative,
        // parent, root, and the one inside js that goes down and back out) leads to something
        // outside the folder.
        writeText(base + "/secret", "secret");
        (void)::symlink((base + "/secret").c_str(), (site + "/abs").c_str());
        (void)::symlink("../secret", (site + "/rel").c_str());
        (void)::symlink("..", (site + "/up").c_str());
        (void)::symlink("/", (site + "/root").c_str());
        (void)::symlink("js", (site + "/inside").c_str());
        (void)::symlink("../../site/js/../../secret", (site + "/js/twisty").c_str());
        return site;
    }();
    return site;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input has no mode byte. Inputs over 4096 bytes are skipped.
    if (size < 1 || size > 4096) return 0;
    // Only the low bit counts: 0x03 picks the fallback, 0x02 picks automatic.
    const auto opening = data[0] & 1 ? BeneathOpening::fallback : BeneathOpening::automatic;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    const LocalFilePath mapped = localFilePath(rest);
    // An accepted mapping must be relative, with no NUL, no backslash and no ".." component
    // anywhere.
    if (!mapped.refused()) {
        FUZZ_CHECK(mapped.relative.empty() || mapped.relative.front() != '/');
        FUZZ_CHECK(mapped.relative.find('\0') == std::string::npos);
        FUZZ_CHECK(mapped.relative.find('\\') == std::string::npos);
        FUZZ_CHECK(mapped.relative != ".." && !mapped.relative.starts_with("../") &&
                   mapped.relative.find("/../") == std::string::npos && !mapped.relative.ends_with("/.."));
    }

    const std::string& site = siteFolder();
    const LocalFileLookup lookup = lookUpLocalFile(site, mapped, opening);
    FUZZ_CHECK(lookup.status == 200 || lookup.status == 403 || lookup.status == 404);
    // A descriptor is returned exactly when the status is 200.
    FUZZ_CHECK(bool(lookup.file) == (lookup.status == 200));
    if (lookup.file) {
        char link[64], resolved[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", lookup.file.get());
        // readlink does not NUL-terminate its output, so the string is built from the returned
        // length.
        const ssize_t length = ::readlink(link, resolved, sizeof resolved - 1);
        FUZZ_CHECK(length > 0);
        const std::string opened(resolved, size_t(length));
        // The trailing slash keeps a sibling such as "site2" from passing as inside the folder.
        FUZZ_CHECK(opened.starts_with(site + "/"));
        FUZZ_CHECK(S_ISREG(lookup.info.st_mode));
    }
    return 0;
}
