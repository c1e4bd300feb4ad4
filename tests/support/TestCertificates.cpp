/*
 * Makes a root CA and a "seed.test" leaf once per build tree and shares them across parallel test
 * processes, and provides a fake command-line tool for tests. sharedTestRootDirectory checks
 * whether the folder is still fresh, then regenerates it under an exclusive flock on a lock file,
 * checking again once it holds the lock. RecordingTool writes a shell script whose behaviour lives
 * in files under "<name>.fake": respond rewrites the canned answer files, and calls parses the log
 * the script appends to.
 */
#include "support/TestCertificates.hpp"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "support/TestPaths.hpp"

namespace fs = std::filesystem;

namespace quorvel::test {

namespace {

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string, so calls() returns no calls before the
// script first runs.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

/// Whether the certificate at `path` is still valid a month from now (the seed leaf lives 398
/// days, and a build tree may well outlive that).
bool validForAMonth(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return false;
    // This is 30 * 24 * 3600 = 2592000 seconds ahead; X509_cmp_time is positive when notAfter
    // falls after that moment. A missing or non-PEM file counts as not valid.
    const time_t inAMonth = std::time(nullptr) + 30L * 24 * 3600;
    const bool valid = X509_cmp_time(X509_get0_notAfter(certificate), const_cast<time_t*>(&inAMonth)) > 0;
    X509_free(certificate);
    return valid;
}

// "ready" is written only after both certificates exist, so a run interrupted mid-generation
// leaves no marker and the folder is made again.
bool isFresh(const fs::path& directory) {
    return fs::exists(directory / "ready") && validForAMonth(directory / "quorvelRootCA.pem") &&
           validForAMonth(directory / "Generated" / "seed.test.cert.pem");
}

} // namespace

fs::path sharedTestRootDirectory() {
    const fs::path directory = fs::path(QUORVEL_BINARY_DIR) / "test-root-ca";
    if (isFresh(directory)) return directory;

    // Test processes run in parallel: one makes the root, the others wait for it.
    int lockFile = ::open((fs::path(QUORVEL_BINARY_DIR) / "test-root-ca.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFile < 0 || ::flock(lockFile, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test root");
    try {
        // Checked again under the lock: another process may have finished generating while this
        // one waited, and regenerating would replace files others are already reading.
        if (!isFresh(directory)) {
            fs::remove_all(directory);
            CertificateAuthority authority(directory, std::make_shared<InertTrustStore>());
            authority.ensureRootCA();
            authority.signedCertificate("seed.test");
            writeFile(directory / "ready", "");
        }
    } catch (...) {
        ::close(lockFile);
        throw;
    }
    ::close(lockFile);
    return directory;
}

void installSharedTestRoot(const fs::path& rootDirectory) {
    const fs::path shared = sharedTestRootDirectory();
    fs::create_directories(rootDirectory);
    // Only the root certificate and key are copied; the seed leaf stays in the shared folder.
    for (const char* name : {"quorvelRootCA.pem", "quorvelRootCA.key.pem"}) {
        fs::copy_file(shared / name, rootDirectory / name, fs::copy_options::overwrite_existing);
    }
}

RecordingTool::RecordingTool(const fs::path& directory, const std::string& name)
    : directory_(directory), name_(name) {
    const fs::path base = directory_ / (name_ + ".fake");
    fs::create_directories(base);
    const std::string b = base.string();
    // Each call appends a "--call--" marker and then one argument per line to calls, prints the
    // canned stdout and stderr, and exits with the status file's number, or 0 when it cannot be
    // read.
    writeFile(directory_ / name_,
              "#!/bin/sh\n"
              "{ echo '--call--'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" + b + "/calls'\n"
              "cat '" + b + "/stdout' 2>/dev/null\n"
              "cat '" + b + "/stderr' >&2 2>/dev/null\n"
              "exit $(cat '" + b + "/status' 2>/dev/null || echo 0)\n");
    fs::permissions(directory_ / name_, fs::perms::owner_all);
    respond(0);
}

void RecordingTool::respond(int exitStatus, const std::string& standardOutput, const std::string& standardError) {
    const fs::path base = directory_ / (name_ + ".fake");
    writeFile(base / "stdout", standardOutput);
    writeFile(base / "stderr", standardError);
    // The script reads these on every call, so a new respond takes effect from the next call on.
    writeFile(base / "status", std::to_string(exitStatus));
}

std::vector<std::vector<std::string>> RecordingTool::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(readFile(directory_ / (name_ + ".fake") / "calls"));
    std::string line;
    while (std::getline(lines, line)) {
        // Lines before the first marker are ignored; "--call--\n-a\nx\n--call--\n" gives
        // {{"-a","x"},{}}.
        if (line == "--call--") calls.emplace_back();
        else if (!calls.empty()) calls.back().push_back(line);
    }
    return calls;
}

} // namespace quorvel::test
