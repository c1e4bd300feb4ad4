#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Varnock/Certificates/TrustStore.hpp"

namespace quorvel::test {

/// A root CA folder made once per build tree and shared by every test process (a root costs
/// about half a second of RSA key generation). It holds the two root files and one leaf minted
/// for "seed.test". Treat it as read-only: copy what you need with `installSharedTestRoot`.
std::filesystem::path sharedTestRootDirectory();

/// Trusts nothing and changes nothing: for authorities whose root no trust store should see.
class InertTrustStore : public TrustStore {
public:
    void installUserTrust(const std::filesystem::path&) override {}
    void installSystemTrust(const std::filesystem::path&) override {}
    void deleteUserTrust() override {}
    void deleteSystemTrust() override {}
    bool isTrustedForSSL(const std::filesystem::path&) override { return false; }
};

/// Copies the shared root's two files into `rootDirectory`, creating the folder.
void installSharedTestRoot(const std::filesystem::path& rootDirectory);

/// A fake command-line tool: a shell script that records every call's arguments and answers with
/// a canned standard output, standard error and exit status (changeable between calls).
class RecordingTool {
public:
    RecordingTool(const std::filesystem::path& directory, const std::string& name);
    /// Absolute path of the script.
    std::string path() const { return (directory_ / name_).string(); }
    /// What the following calls print and return.
    void respond(int exitStatus, const std::string& standardOutput = {}, const std::string& standardError = {});
    /// The arguments of each call so far, in order.
    std::vector<std::vector<std::string>> calls() const;

private:
    std::filesystem::path directory_;
    std::string name_;
};

} // namespace quorvel::test
