/*
 * Supplies build-time folder locations, a mkdtemp folder removed recursively on destruction, and a
 * scope that points XDG_CONFIG_HOME, XDG_DATA_HOME and HOME into its own temporary folder until
 * destroyed.
 */
#include "support/TestPaths.hpp"

#include <cstdlib>
#include <stdexcept>

namespace quorvel::test {

std::filesystem::path binDir() { return QUORVEL_BIN_DIR; }
std::filesystem::path sourceDir() { return QUORVEL_SOURCE_DIR; }
std::filesystem::path fixturesDir() { return QUORVEL_FIXTURES_DIR; }

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX";
    std::string pattern = base.string();
    // mkdtemp fills in the trailing XXXXXX in place, so it needs this writable copy of the path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {
void swapEnv(const char* name, const std::string& value, std::string& old, bool& had) {
    if (const char* v = std::getenv(name)) { old = v; had = true; }
    setenv(name, value.c_str(), 1);
}
void restoreEnv(const char* name, const std::string& old, bool had) {
    // A variable that was unset beforehand is unset again rather than left set to an empty string.
    if (had) setenv(name, old.c_str(), 1); else unsetenv(name);
}
} // namespace

IsolatedHome::IsolatedHome() {
    std::filesystem::create_directories(configHome());
    std::filesystem::create_directories(dataHome());
    swapEnv("XDG_CONFIG_HOME", configHome().string(), oldConfig_, hadConfig_);
    swapEnv("XDG_DATA_HOME", dataHome().string(), oldData_, hadData_);
    swapEnv("HOME", dir_.path().string(), oldHome_, hadHome_);
}

IsolatedHome::~IsolatedHome() {
    restoreEnv("XDG_CONFIG_HOME", oldConfig_, hadConfig_);
    restoreEnv("XDG_DATA_HOME", oldData_, hadData_);
    restoreEnv("HOME", oldHome_, hadHome_);
}

} // namespace quorvel::test
