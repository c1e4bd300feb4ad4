/*
 * Resolves the user's home folder from $HOME, else from the effective user's password entry, else
 * an empty path.
 */
#include "Varnock/Certificates/HomeDirectory.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quorvel {

std::filesystem::path userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
    return {};
}

} // namespace quorvel
