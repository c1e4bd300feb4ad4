#pragma once

#include <filesystem>
#include <string>

namespace quorvel::test {

/// Folder of the built executables (quorvelctl, quorvel).
std::filesystem::path binDir();
/// Root of the source tree.
std::filesystem::path sourceDir();
/// tests/fixtures.
std::filesystem::path fixturesDir();

/// A fresh temporary folder, removed when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
private:
    std::filesystem::path path_;
};

/// Points XDG_CONFIG_HOME, XDG_DATA_HOME and HOME of this process into a temporary folder
/// for the lifetime of the object, and puts the old values back afterwards.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path configHome() const { return dir_.path() / "config"; }
    std::filesystem::path dataHome() const { return dir_.path() / "data"; }
private:
    TempDir dir_;
    std::string oldConfig_, oldData_, oldHome_;
    bool hadConfig_ = false, hadData_ = false, hadHome_ = false;
};

} // namespace quorvel::test
