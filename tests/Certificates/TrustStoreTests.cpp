/*
 * Drives LinuxTrustStore against real NSS databases made with certutil and against recording fakes
 * of system tools, and MacTrustStore against recording fakes of security and osascript. The Linux
 * tests cover finding per-user browser databases (plain, snap and flatpak), adding and removing
 * the root in them, installing into the system folder either directly as administrator or through
 * one pkexec shell command, and rejecting unfit root files before any prompt. The Mac tests pin
 * exact command lines and treat not-found deletes as success. A last test removes every trust
 * entry in one call and checks the places it names.
 */
#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Certificates/LinuxTrustStore.hpp"
#include "Varnock/Certificates/MacTrustStore.hpp"

#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Varnock/Host/ProcessRunner.hpp"
#include "support/TestCertificates.hpp"
#include "support/TestFiles.hpp"
#include "support/TestPaths.hpp"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

/// A store that is not root: it asks the fake `pkexec` for rights to write `systemDirectory`.
LinuxTrustStoreOptions unprivilegedOptions(const fs::path& home, const fs::path& systemDirectory,
                                           const RecordingTool& pkexec) {
    // alreadyAdministrator false makes the store send system writes through the configured pkexec,
    // which the recording tool captures instead of running.
    LinuxTrustStoreOptions options;
    options.homeDirectory = home;
    options.systemCertificatesDirectory = systemDirectory;
    options.pkexecPath = pkexec.path();
    options.alreadyAdministrator = false;
    return options;
}

ProcessResult certutil(const std::vector<std::string>& arguments) {
    return ProcessRunner::run("/usr/bin/certutil", arguments);
}

// Whether the NSS database in `directory` trusts the root as a TLS issuer.
bool databaseTrustsRoot(const fs::path& directory) {
    // -V verifies the certificate for certutil usage L, SSL CA; failure covers both a missing
    // certificate and one present without that trust.
    return certutil({"-V", "-d", "sql:" + directory.string(), "-n", kRootCommonName, "-u", "L"}).succeeded();
}

// The shared test root has its key file beside it, which the system-install tests copy through
// rootPrivateKeyPath.
fs::path rootCertificate() { return sharedTestRootDirectory() / "quorvelRootCA.pem"; }

} // namespace

TEST(LinuxTrustStore, TrustsTheRootInTheSharedNSSDatabaseAndFirefoxProfilesThenRemovesIt) {
    TempDir home;
    const fs::path profile = home.path() / ".mozilla/firefox/ab12.default-release";
    fs::create_directories(profile);
    fs::create_directories(home.path() / ".mozilla/firefox/Crash Reports");  // no database: left alone
    // -N with --empty-password creates a database with no password, so later certutil calls need
    // no prompt.
    ASSERT_TRUE(certutil({"-N", "--empty-password", "-d", "sql:" + profile.string()}).succeeded());

    LinuxTrustStoreOptions options;
    options.homeDirectory = home.path();
    LinuxTrustStore store(options);
    const fs::path shared = home.path() / ".pki/nssdb";
    // The shared ~/.pki/nssdb is listed even before it exists, and installUserTrust creates it, as
    // the cert9.db check below shows; profile folders are listed only when they already hold a
    // database.
    EXPECT_EQ(store.userDatabases(), (std::vector<fs::path>{shared, profile}));

    store.installUserTrust(rootCertificate());
    store.installUserTrust(rootCertificate());  // again: no error, no duplicate
    EXPECT_TRUE(fs::exists(shared / "cert9.db"));
    EXPECT_TRUE(databaseTrustsRoot(shared));
    EXPECT_TRUE(databaseTrustsRoot(profile));

    store.deleteUserTrust();
    EXPECT_FALSE(databaseTrustsRoot(shared));
    EXPECT_FALSE(databaseTrustsRoot(profile));
    store.deleteUserTrust();  // nothing left: still fine

    // A broken database is a real failure, reported with certutil's words.
    writeFile(profile / "cert9.db", "not a database");
    // Both database files are replaced so certutil cannot open the profile, and that failure must
    // surface as an exception rather than be skipped.
    writeFile(profile / "key4.db", "not a database");
    EXPECT_THROW(store.installUserTrust(rootCertificate()), CertificateAuthorityError);
}

TEST(LinuxTrustStore, CoversSnapAndFlatpakBrowsers) {
    TempDir home;
    const fs::path revision = home.path() / "snap/chromium/2890";
    const std::vector<fs::path> databases{
        home.path() / "snap/firefox/common/.mozilla/firefox/x1.default",
        home.path() / ".var/app/org.mozilla.firefox/.mozilla/firefox/y2.default-release",
        revision / ".pki/nssdb",
        home.path() / ".var/app/org.chromium.Chromium/.pki/nssdb",
    };
    for (const fs::path& database : databases) {
        fs::create_directories(database);
        ASSERT_TRUE(certutil({"-N", "--empty-password", "-d", "sql:" + database.string()}).succeeded());
    }
    fs::create_symlink(revision, home.path() / "snap/chromium/current");  // how snapd points at the revision
    fs::create_directories(home.path() / ".var/app/com.google.Chrome/.pki/nssdb");  // never opened: no database

    LinuxTrustStoreOptions options;
    options.homeDirectory = home.path();
    LinuxTrustStore store(options);
    // Listing order is the shared database, then the Firefox profiles, then the Chromium
    // databases; the snap Chromium one is named through the current link, not the numbered
    // revision.
    const std::vector<fs::path> expected{home.path() / ".pki/nssdb", databases[0], databases[1],
                                         home.path() / "snap/chromium/current/.pki/nssdb", databases[3]};
    EXPECT_EQ(store.userDatabases(), expected);

    store.installUserTrust(rootCertificate());
    for (const fs::path& database : databases) EXPECT_TRUE(databaseTrustsRoot(database)) << database;
    // The empty flatpak Chrome folder is not listed, so installing never creates a database there.
    EXPECT_FALSE(fs::exists(home.path() / ".var/app/com.google.Chrome/.pki/nssdb/cert9.db"));
    store.deleteUserTrust();
    // databases holds the revision path, which reaches the same files as the current link the
    // store uses.
    for (const fs::path& database : databases) EXPECT_FALSE(databaseTrustsRoot(database)) << database;
}

TEST(LinuxTrustStore, InstallsIntoTheSystemStoreAndTheCheckFollowsIt) {
    TempDir temp;
    const fs::path local = temp.path() / "ca certs" / "local";
    const fs::path bundle = temp.path() / "ca-certificates.crt";
    // Stands in for update-ca-certificates: records its arguments, rebuilds the bundle.
    const fs::path update = temp.path() / "update-ca-certificates";
    // The fake updater appends "run" and its arguments to update.log and joins every .crt in the
    // local folder into the bundle, so the trust check, given this bundle as systemTrustFile,
    // follows each install and removal.
    writeFile(update, "#!/bin/sh\necho \"run $*\" >> '" + (temp.path() / "update.log").string() + "'\n"
                      "cat '" + local.string() + "'/*.crt > '" + bundle.string() + "' 2>/dev/null\nexit 0\n");
    fs::permissions(update, fs::perms::owner_all);
    // The bundle starts empty so the first check finds no root.
    writeFile(bundle, "");

    // A root in a folder whose name needs quoting.
    const fs::path root = temp.path() / "it's here" / "quorvelRootCA.pem";
    fs::create_directories(root.parent_path());
    fs::copy_file(rootCertificate(), root);
    // The matching key must sit beside the root, since installSystemTrust checks the pair before
    // installing, as the refusal test shows.
    fs::copy_file(rootPrivateKeyPath(rootCertificate()), rootPrivateKeyPath(root));

    LinuxTrustStoreOptions options;
    options.homeDirectory = temp.path();
    options.systemCertificatesDirectory = local;
    options.updateCertificatesPath = update.string();
    options.alreadyAdministrator = true;
    options.systemTrustFile = bundle.string();
    LinuxTrustStore store(options);

    EXPECT_FALSE(store.isTrustedForSSL(root));
    store.installSystemTrust(root);
    // The installed copy gets a fixed name in the system folder, whatever the source file is
    // called.
    const fs::path installed = local / "quorvel-local-root-ca.crt";
    EXPECT_EQ(fileBytes(installed), fileBytes(root));
    struct stat info{};
    ::stat(installed.c_str(), &info);
    // Only the permission bits are compared: 0644 lets every user read the root while only the
    // owner can write it.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_TRUE(store.isTrustedForSSL(root));

    store.deleteSystemTrust();
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_FALSE(store.isTrustedForSSL(root));
    store.deleteSystemTrust();  // not there: nothing runs, no prompt
    // The install ran the updater with no arguments and the removal ran it with --fresh; the
    // second delete added no line because the file was already gone.
    EXPECT_EQ(fileBytes(temp.path() / "update.log"), "run \nrun --fresh\n");

    // A missing file is simply not trusted, with no exception.
    EXPECT_FALSE(store.isTrustedForSSL(temp.path() / "missing.pem"));
}

TEST(LinuxTrustStore, AsksPkexecToInstallTheCheckedBytesFromStandardInput) {
    TempDir temp;
    RecordingTool pkexec(temp.path(), "pkexec");
    // The system folder's name holds an apostrophe, so the pkexec command must shell-quote it.
    LinuxTrustStore store(unprivilegedOptions(temp.path(), temp.path() / "it's local", pkexec));
    const fs::path root = temp.path() / "quorvelRootCA.pem";
    fs::copy_file(rootCertificate(), root);
    fs::copy_file(rootPrivateKeyPath(rootCertificate()), rootPrivateKeyPath(root));

    store.installSystemTrust(root);
    const std::string target = (temp.path() / "it's local" / "quorvel-local-root-ca.crt").string();
    // quoted wraps the same shellQuoted the expected command relies on, so the apostrophe is
    // escaped the same way on both sides.
    auto quoted = [](std::string text) { return shellQuoted(text); };
    // One prompt covers creating the folder, writing the file and running the updater.
    ASSERT_EQ(pkexec.calls().size(), 1u);
    // Root reads nothing but its standard input: the user's path is not in the command.
    EXPECT_EQ(pkexec.calls()[0],
              (std::vector<std::string>{"/bin/sh", "-c",
                                        "/bin/mkdir -p " + quoted((temp.path() / "it's local").string()) +
                                            " && /usr/bin/install -m 0644 /dev/stdin " + quoted(target) +
                                            " && '/usr/sbin/update-ca-certificates'"}));

    // Exit 126 with a dismissal message on stderr: the store must throw and keep pkexec's stderr
    // as the error detail.
    pkexec.respond(126, "", "Error executing command as another user: Request dismissed");
    try {
        store.installSystemTrust(root);
        FAIL() << "a dismissed prompt must fail";
    } catch (const CertificateAuthorityError& error) {
        EXPECT_EQ(error.detail(), "Error executing command as another user: Request dismissed");
    }
}

TEST(LinuxTrustStore, RefusesARootThatIsNotOneOfOurCACertificatesBeforeAskingForRights) {
    TempDir temp;
    RecordingTool pkexec(temp.path(), "pkexec");
    LinuxTrustStore store(unprivilegedOptions(temp.path(), temp.path() / "local", pkexec));
    const fs::path shared = sharedTestRootDirectory();
    const std::string rootText = fileBytes(shared / "quorvelRootCA.pem");
    const std::string keyText = fileBytes(shared / "quorvelRootCA.key.pem");
    const std::string leafText = fileBytes(shared / "Generated" / "seed.test.cert.pem");
    const std::string leafKeyText = fileBytes(shared / "Generated" / "seed.test.key.pem");
    writeFile(temp.path() / "secret", "not for everyone");

    struct Case {
        const char* name;
        std::function<void(const fs::path& root)> make;
        const char* reason;
    };
    // Each case builds one unfit root and names a fragment of the expected message; symlinks are
    // refused even when they point at the genuine root, and 70000 extra newlines push a valid
    // certificate past the 64 KiB limit.
    const std::vector<Case> cases{
        {"symlink to another file", [&](const fs::path& root) { fs::create_symlink(temp.path() / "secret", root); }, "符号链接"},
        {"symlink to the real root", [&](const fs::path& root) { fs::create_symlink(shared / "quorvelRootCA.pem", root); }, "符号链接"},
        {"a FIFO", [&](const fs::path& root) { ::mkfifo(root.c_str(), 0600); }, "不是普通文件"},
        {"two certificates", [&](const fs::path& root) { writeFile(root, rootText + rootText); }, "恰好有一个证书"},
        {"a certificate and a key", [&](const fs::path& root) { writeFile(root, rootText + keyText); }, "恰好有一个证书"},
        {"not PEM", [&](const fs::path& root) { writeFile(root, "root:x:0:0::/root:/bin/sh\n"); }, "恰好有一个证书"},
        {"too large", [&](const fs::path& root) { writeFile(root, rootText + std::string(70000, '\n')); }, "64 KiB"},
        {"a leaf", [&](const fs::path& root) { writeFile(root, leafText); }, "不是 CA"},
        {"another key beside", [&](const fs::path& root) {
             writeFile(root, rootText);
             // Overwrites the matching key written before make runs, so the certificate and key no
             // longer match.
             writeFile(rootPrivateKeyPath(root), leafKeyText);
         }, "不匹配"},
        {"no key beside", [&](const fs::path& root) { writeFile(root, rootText); }, "无法打开"},
    };
    // Each case gets its own numbered folder so links, FIFOs and files from one case never meet
    // the next.
    int index = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const fs::path folder = temp.path() / std::to_string(index++);
        fs::create_directories(folder);
        const fs::path root = folder / "quorvelRootCA.pem";
        // Every case but the last gets the matching key first, so the refusal comes from the
        // defect the case builds; the last one leaves the key out to test its absence.
        if (std::string(testCase.name) != "no key beside") writeFile(rootPrivateKeyPath(root), keyText);
        testCase.make(root);
        try {
            store.installSystemTrust(root);
            ADD_FAILURE() << "installed";
        } catch (const CertificateAuthorityError& error) {
            // Every refusal has kind untrustableRoot, and its message is matched only by the
            // fragment.
            EXPECT_EQ(error.kind(), CertificateAuthorityError::Kind::untrustableRoot);
            EXPECT_NE(std::string(error.what()).find(testCase.reason), std::string::npos) << error.what();
        }
    }
    // No case reached pkexec, so all these checks run before any rights are asked for.
    EXPECT_TRUE(pkexec.calls().empty());
}

namespace {

// Both tools are recording fakes, so nothing real runs and every command can be compared exactly;
// the root path holds a space and an apostrophe to exercise quoting.
struct MacFixture {
    TempDir temp;
    RecordingTool security{temp.path(), "security"};
    RecordingTool osascript{temp.path(), "osascript"};
    MacTrustStore store{MacTrustStoreOptions{security.path(), osascript.path(), "/Users/dev"}};
    const std::string root = "/Users/dev/Library/Application Support/quorvel/Certificates/it's/quorvelRootCA.pem";
    const std::string quotedRoot =
        "'/Users/dev/Library/Application Support/quorvel/Certificates/it'\\''s/quorvelRootCA.pem'";
};

} // namespace

TEST(MacTrustStore, InstallsTrustWithTheDesignedSecurityAndAdministratorScripts) {
    MacFixture mac;
    // The user install calls security directly with the login keychain under the given home; the
    // system install goes only through osascript, as the single recorded security call shows.
    mac.store.installUserTrust(mac.root);
    mac.store.installSystemTrust(mac.root);
    EXPECT_EQ(mac.security.calls(),
              (std::vector<std::vector<std::string>>{{"add-trusted-cert", "-d", "-r", "trustRoot", "-p", "ssl", "-k",
                                                      "/Users/dev/Library/Keychains/login.keychain-db", mac.root}}));
    // The script doubles the backslash of the shell quoting.
    const std::string command = mac.security.path() +
                                " add-trusted-cert -d -r trustRoot -p ssl -k /Library/Keychains/System.keychain "
                                "'/Users/dev/Library/Application Support/quorvel/Certificates/it'\\\\''s/quorvelRootCA.pem'";
    // The system install is the same security call against the System keychain, placed inside an
    // AppleScript do shell script with administrator privileges, so one prompt grants it.
    EXPECT_EQ(mac.osascript.calls(), (std::vector<std::vector<std::string>>{
                                         {"-e", "do shell script \"" + command + "\" with administrator privileges"}}));
}

TEST(MacTrustStore, ChecksTrustWithVerifyCertAndNeverFails) {
    MacFixture mac;
    // The recording tool exits 0 unless told otherwise, which counts as trusted; verify-cert gets
    // the file and the ssl policy.
    EXPECT_TRUE(mac.store.isTrustedForSSL(mac.root));
    EXPECT_EQ(mac.security.calls().back(), (std::vector<std::string>{"verify-cert", "-c", mac.root, "-p", "ssl"}));
    mac.security.respond(1, "", "Cert Verify Result: CSSMERR_TP_NOT_TRUSTED");
    EXPECT_FALSE(mac.store.isTrustedForSSL(mac.root));
    // A security path that does not exist gives false rather than an exception.
    MacTrustStore missing(MacTrustStoreOptions{"/nonexistent/security", mac.osascript.path(), "/Users/dev"});
    EXPECT_FALSE(missing.isTrustedForSSL(mac.root));
}

TEST(MacTrustStore, DeletesEntriesTreatingNotFoundAsSuccess) {
    MacFixture mac;
    // Both tools fail with not-found text of the kind isDeleteCertificateNotFoundOutput accepts,
    // so both deletes must succeed.
    mac.security.respond(44, "", "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.");
    mac.osascript.respond(1, "", "0:150: execution error: Unable to find certificate matching \"quorvel\" (44)");
    EXPECT_NO_THROW(mac.store.deleteUserTrust());
    EXPECT_NO_THROW(mac.store.deleteSystemTrust());
    // Deletion is by the root's common name, not by file path.
    EXPECT_EQ(mac.security.calls(),
              (std::vector<std::vector<std::string>>{{"delete-certificate", "-c", "quorvel Local Root CA",
                                                      "/Users/dev/Library/Keychains/login.keychain-db"}}));
    EXPECT_EQ(mac.osascript.calls(),
              (std::vector<std::vector<std::string>>{
                  {"-e", "do shell script \"" + mac.security.path() +
                             " delete-certificate -c 'quorvel Local Root CA' /Library/Keychains/System.keychain\" with "
                             "administrator privileges"}}));

    // A cancelled prompt or any other failure is reported with the tool's output.
    mac.osascript.respond(1, "", "0:150: execution error: User canceled. (-128)");
    try {
        // osascript exits 1 as in the not-found case; only its output decides between success and
        // failure.
        mac.store.deleteSystemTrust();
        FAIL() << "a cancelled prompt must fail";
    } catch (const CertificateAuthorityError& error) {
        EXPECT_NE(std::string(error.what()).find("执行失败：0:150: execution error: User canceled. (-128)"),
                  std::string::npos);
    }
    mac.security.respond(51, "", "security: SecKeychainDelete: Write permissions error.");
    // Any other security failure on the login keychain also throws.
    EXPECT_THROW(mac.store.deleteUserTrust(), CertificateAuthorityError);
}

// Removing the package leaves every trust entry in place, so one step has to find them all
// (browser databases and the system store) and say which it removed.
TEST(LinuxTrustStore, RemovesEveryTrustInOneStepNamingEachPlace) {
    TempDir home;
    const fs::path profile = home.path() / ".mozilla/firefox/ab12.default-release";
    fs::create_directories(profile);
    ASSERT_TRUE(certutil({"-N", "--empty-password", "-d", "sql:" + profile.string()}).succeeded());
    const fs::path local = home.path() / "system-cas";
    const fs::path update = home.path() / "update-ca-certificates";
    // An updater that does nothing, since this test checks only the certificate file and not the
    // bundle.
    writeFile(update, "#!/bin/sh\nexit 0\n");
    fs::permissions(update, fs::perms::owner_all);

    LinuxTrustStoreOptions options;
    options.homeDirectory = home.path();
    options.systemCertificatesDirectory = local;
    options.updateCertificatesPath = update.string();
    options.alreadyAdministrator = true;
    LinuxTrustStore store(options);
    // Trust is installed in both places first, so removal has user and system entries to find.
    store.installUserTrust(rootCertificate());
    store.installSystemTrust(rootCertificate());
    const fs::path shared = home.path() / ".pki/nssdb";
    ASSERT_TRUE(databaseTrustsRoot(shared));
    ASSERT_TRUE(databaseTrustsRoot(profile));

    // Called through a TrustStore reference, so the removal is reached through the base type; it
    // names each NSS database with an nss: prefix in listing order, then the system certificate
    // path.
    auto removed = static_cast<TrustStore&>(store).removeEveryTrust();
    EXPECT_EQ(removed, (std::vector<std::string>{"nss:" + shared.string(), "nss:" + profile.string(),
                                                 store.systemCertificatePath().string()}));
    EXPECT_FALSE(databaseTrustsRoot(shared));
    EXPECT_FALSE(databaseTrustsRoot(profile));
    EXPECT_FALSE(fs::exists(store.systemCertificatePath()));
    EXPECT_TRUE(store.removeEveryTrust().empty());  // nothing left: nothing named, no error
}
