// Reaching clients that ignore the desktop proxy setting: `env` prints the variables a terminal
// needs, `run` starts one command with them, `browser` starts a browser with a throwaway
// profile that goes through the proxy and trusts its root.

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Varnock/Certificates/CertificateAuthorityError.hpp"
#include "Varnock/Certificates/ProxyEnvironment.hpp"
#include "Varnock/Host/ProcessRunner.hpp"
#include "Varnock/Host/SocketOwnerLookup.hpp"
#include "Varnock/ProxyServer/ExchangeLogBus.hpp"
#include "quorvelctl/Commands.hpp"
#include "quorvelctl/SelectionNotice.hpp"

namespace quorvel::ctl {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// Options shared by the three commands; each takes the ones it names.
struct ReachOptions {
    std::optional<uint16_t> port;
    bool excludeLoopback = false;
    bool json = false;
    std::string shell = "sh";
    std::vector<std::string> positional;  ///< words before "--"
    std::vector<std::string> rest;        ///< words after "--"
};

/// Parses `--flag value` and `--flag=value`; nothing is accepted that `allowed` does not name.
std::optional<std::string> parseReachOptions(const Arguments& arguments, const std::vector<std::string>& allowed,
                                             const std::string& command, ReachOptions& options) {
    auto isAllowed = [&](const std::string& flag) { return std::find(allowed.begin(), allowed.end(), flag) != allowed.end(); };
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string argument = arguments[i];
        if (argument == "--") {
            options.rest.assign(arguments.begin() + long(i) + 1, arguments.end());
            break;
        }
        if (argument.rfind("--", 0) != 0) {
            options.positional.push_back(argument);
            continue;
        }
        std::optional<std::string> inlineValue;
        if (auto equals = argument.find('='); equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
            argument.resize(equals);
        }
        if (!isAllowed(argument)) return "unknown option for " + command + ": " + argument;
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        if (argument == "--port") {
            auto text = value();
            // The same strict number rule as every other command: digits only.
            auto port = text ? parseStrictInteger(*text) : std::nullopt;
            if (!port || *port < 1 || *port > 65535) return "--port needs a number from 1 to 65535";
            options.port = uint16_t(*port);
        } else if (argument == "--shell") {
            auto text = value();
            if (!text || (*text != "sh" && *text != "fish")) return "--shell takes sh or fish";
            options.shell = *text;
        } else if (inlineValue) {
            return argument + " takes no value";
        } else if (argument == "--no-loopback") {
            options.excludeLoopback = true;
        } else if (argument == "--json") {
            options.json = true;
        }
    }
    return std::nullopt;
}

/// --port, else the port of the proxy running on the session bus (the app's or `serve`'s),
/// else the default one.
uint16_t portOf(const ReachOptions& options) {
    if (options.port) return *options.port;
    const json running = runningProxyState();
    const int port = running.value("running", false) ? running.value("port", 0) : 0;
    return port > 0 && port <= 65535 ? uint16_t(port) : defaultProxyPort;
}

/// A note on standard error when nothing listens on the port yet: the lines still work once
/// the proxy runs, but a user should know why requests fail meanwhile.
void warnNothingListens(uint16_t port) {
    std::fprintf(stderr,
                 "quorvelctl: nothing listens on 127.0.0.1:%u yet; start the proxy (the app, or quorvelctl serve "
                 "--port %u) or pass --port\n",
                 unsigned(port), unsigned(port));
}

std::string userName(uid_t uid) {
    struct passwd entry {}, *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) return found->pw_name;
    return "uid " + std::to_string(uid);
}

/// Whoever listens on the port gets every plain request with its cookies, and every CONNECT: it
/// must be this user's, and, when the session bus answers, a running Quorvel. Returns the error
/// status (after printing the envelope) when it is not; warns when nothing listens.
std::optional<int> checkListener(uint16_t port) {
    const TCPSocketLookup listeners = listeningTCPSockets(port);
    if (listeners.refused) {
        // Neither netlink nor /proc: the owner cannot be known here; the old warning still helps.
        if (!isListening(port)) warnNothingListens(port);
        return std::nullopt;
    }
    if (listeners.sockets.empty()) {
        warnNothingListens(port);
        return std::nullopt;
    }
    const uid_t self = ::getuid();
    for (const auto& socket : listeners.sockets)
        if (socket.uid != self)
            return printError("port_not_ours",
                              "127.0.0.1:" + std::to_string(port) + " is held by user " + userName(socket.uid) +
                                  ", not by you: your requests and their cookies would go to them. Start your proxy on another "
                                  "port and pass --port",
                              {{"port", std::to_string(port)}, {"owner", userName(socket.uid)}, {"uid", std::to_string(socket.uid)}},
                              false, 1);
    // Ours: is it a Quorvel? The proxy answers on the bus under a name of its process id.
    std::vector<uint64_t> inodes;
    for (const auto& socket : listeners.sockets) inodes.push_back(socket.inode);
    std::optional<pid_t> owner;
    scanSocketOwners(inodes, {}, ::getpid(), [&](pid_t pid) {
        owner = pid;
        return true;
    }, self);
    if (!owner) return std::nullopt;
    try {
        ExchangeLogBusClient client(static_cast<long>(*owner));
        if (client.status().value("port", 0) == port) return std::nullopt;
    } catch (const ExchangeLogBusError& error) {
        if (error.kind == ExchangeLogBusError::Kind::noBus) return std::nullopt;  // the bus does not answer
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const ProcessIdentity identity = processIdentity(*owner);
    const std::string program = identity.command.empty() ? identity.executablePath : identity.command;
    return printError("port_not_quorvel",
                      "127.0.0.1:" + std::to_string(port) + " is held by " + program + " (process " + std::to_string(*owner) +
                          "), not by a running Quorvel; start Quorvel (the app, or quorvelctl serve) or pass its --port",
                      {{"port", std::to_string(port)}, {"owner", program}, {"pid", std::to_string(*owner)}}, false, 1);
}

/// The environment, or the error envelope's exit status.
std::optional<ProxyEnvironment> environmentOrError(uint16_t port, bool excludeLoopback, int& status) {
    try {
        return makeProxyEnvironment(port, excludeLoopback);
    } catch (const ProxyEnvironmentError& e) {
        status = printError("certificate_error", e.what(), {{"path", e.path}}, false, 1);
    } catch (const std::exception& e) {
        status = printError("certificate_error", std::string("the root certificate could not be made ready: ") + e.what(),
                            {}, false, 1);
    }
    return std::nullopt;
}

/// Every variable of `environment` set in this process, for a child to inherit.
void applyEnvironment(const ProxyEnvironment& environment) {
    for (const auto& [name, value] : environment.variables) ::setenv(name.c_str(), value.c_str(), 1);
}

/// Runs `arguments` as a child and waits for it, passing SIGINT and SIGTERM on; returns the
/// child's exit status (128 + the signal when a signal ended it).
int runChild(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child < 0) return 127;
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "quorvelctl: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    // The child shares the terminal, so it gets Ctrl-C itself; we only wait for it.
    struct sigaction ignore{}, oldInt{}, oldTerm{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGTERM, &ignore, &oldTerm);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

/// A scratch NSS database in `folder` that trusts `root` for TLS servers.
void makeTrustingNSSDatabase(const fs::path& folder, const fs::path& root) {
    auto certutil = findProgram({"certutil"});
    if (!certutil) throw CommandError("tool_missing", "certutil is needed to trust the root in the browser profile (install libnss3-tools)");
    fs::create_directories(folder);
    const std::string database = "sql:" + folder.string();
    auto created = ProcessRunner::run(*certutil, {"-N", "-d", database, "--empty-password"}, {}, {}, kToolTimeout);
    if (created.exitStatus != 0) throw CommandError("certificate_error", "certutil could not create the profile's certificate database: " + created.standardError + created.timeoutDescription(*certutil));
    auto added = ProcessRunner::run(*certutil, {"-A", "-d", database, "-n", "quorvel Local Root CA", "-t", "C,,", "-i", root.string()}, {}, {}, kToolTimeout);
    if (added.exitStatus != 0) throw CommandError("certificate_error", "certutil could not add the root to the profile: " + added.standardError + added.timeoutDescription(*certutil));
}

/// The argument vector that starts `browser` with a throwaway profile under `scratch`.
std::vector<std::string> browserArguments(const std::string& browser, const std::string& program, const fs::path& scratch,
                                          const ProxyEnvironment& environment, const std::vector<std::string>& extra,
                                          const std::optional<std::string>& url) {
    const std::string port = std::to_string(environment.port);
    std::vector<std::string> arguments = {program};
    if (browser == "chromium") {
        // Chromium reads the NSS database of $HOME, which the caller points into the scratch folder.
        makeTrustingNSSDatabase(scratch / "home" / ".pki" / "nssdb", environment.rootCertificate);
        arguments.insert(arguments.end(), {"--user-data-dir=" + (scratch / "profile").string(),
                                           "--proxy-server=http://127.0.0.1:" + port,
                                           // Loopback too: forwarding rules often send hosts to a local dev server.
                                           "--proxy-bypass-list=<-loopback>", "--no-first-run",
                                           "--no-default-browser-check"});
        // Chromium refuses to start its sandbox as root.
        if (::geteuid() == 0) arguments.push_back("--no-sandbox");
    } else {
        const fs::path profile = scratch / "profile";
        makeTrustingNSSDatabase(profile, environment.rootCertificate);
        std::ofstream prefs(profile / "user.js");
        for (const std::string& line : std::vector<std::string>{
                 "user_pref(\"network.proxy.type\", 1);",
                 "user_pref(\"network.proxy.http\", \"127.0.0.1\");",
                 "user_pref(\"network.proxy.http_port\", " + port + ");",
                 "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");",
                 "user_pref(\"network.proxy.ssl_port\", " + port + ");",
                 "user_pref(\"network.proxy.no_proxies_on\", \"\");",
                 "user_pref(\"network.proxy.allow_hijacking_localhost\", true);",
                 "user_pref(\"browser.shell.checkDefaultBrowser\", false);",
                 "user_pref(\"browser.aboutwelcome.enabled\", false);",
                 "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);",
             })
            prefs << line << "\n";
        if (!prefs) throw CommandError("io_error", "cannot write the browser profile in " + profile.string());
        arguments.insert(arguments.end(), {"--no-remote", "--profile", profile.string()});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    if (url) arguments.push_back(*url);
    return arguments;
}

} // namespace

int envCommand(const Arguments& arguments) {
    ReachOptions options;
    if (auto problem = parseReachOptions(arguments, {"--port", "--shell", "--no-loopback", "--json"}, "env", options))
        return printError("usage", *problem, {{"command", "env"}}, false, 2);
    if (!options.positional.empty() || !options.rest.empty())
        return printError("usage", "env takes no positional arguments", {{"command", "env"}}, false, 2);
    int status = 0;
    auto environment = environmentOrError(portOf(options), options.excludeLoopback, status);
    if (!environment) return status;
    if (auto refused = checkListener(environment->port)) return *refused;
    if (options.json) {
        json variables = json::object();
        for (const auto& [name, value] : environment->variables) variables[name] = value;
        json data = {{"port", environment->port},
                     {"variables", variables},
                     {"shell", options.shell},
                     {"lines", shellLines(*environment, options.shell == "fish")}};
        std::fputs((successEnvelope(data, std::nullopt, false) + "\n").c_str(), stdout);
        return 0;
    }
    std::fputs(shellLines(*environment, options.shell == "fish").c_str(), stdout);
    return 0;
}

int runCommand(const Arguments& arguments) {
    ReachOptions options;
    if (auto problem = parseReachOptions(arguments, {"--port", "--no-loopback"}, "run", options))
        return printError("usage", *problem, {{"command", "run"}}, false, 2);
    if (!options.positional.empty() || options.rest.empty())
        return printError("usage", "run needs the command after --, e.g. quorvelctl run -- npm run dev",
                          {{"command", "run"}}, false, 2);
    int status = 0;
    auto environment = environmentOrError(portOf(options), options.excludeLoopback, status);
    if (!environment) return status;
    if (auto refused = checkListener(environment->port)) return *refused;
    if (auto name = executableNameOf(options.rest.front()))
        if (auto notice = selectionNotice(*name)) std::fprintf(stderr, "%s\n", notice->c_str());
    std::fflush(stdout);
    applyEnvironment(*environment);
    return runChild(options.rest);
}

int browserCommand(const Arguments& arguments) {
    ReachOptions options;
    if (auto problem = parseReachOptions(arguments, {"--port"}, "browser", options))
        return printError("usage", *problem, {{"command", "browser"}}, false, 2);
    std::string browser = "chromium";
    std::optional<std::string> url;
    for (const auto& word : options.positional) {
        if (word == "chromium" || word == "firefox") {
            browser = word;
        } else if (!url) {
            url = word;
        } else {
            return printError("usage", "browser takes at most a browser name and one URL", {{"command", "browser"}}, false, 2);
        }
    }
    const auto program = browserProgram(browser);
    if (!program)
        return printError("tool_missing", browser + " is not installed", {{"browser", browser}}, false, 1);
    int status = 0;
    auto environment = environmentOrError(portOf(options), false, status);
    if (!environment) return status;
    if (auto refused = checkListener(environment->port)) return *refused;

    char scratchTemplate[] = "/tmp/quorvel-browser-XXXXXX";
    if (!::mkdtemp(scratchTemplate)) return printError("io_error", "cannot make a scratch profile folder", {}, false, 1);
    const fs::path scratch = scratchTemplate;
    try {
        auto argv = browserArguments(browser, *program, scratch, *environment, options.rest, url);
        std::fprintf(stderr,
                     "quorvelctl: %s through 127.0.0.1:%u with a throwaway profile (removed when the browser closes)\n",
                     browser.c_str(), unsigned(environment->port));
        // The child alone sees the scratch HOME (Chromium's certificate database) and the proxy.
        if (browser == "chromium") ::setenv("HOME", (scratch / "home").c_str(), 1);
        applyEnvironment(*environment);
        status = runChild(argv);
    } catch (const CommandError& e) {
        status = printError(e.code, e.what(), e.details, false, e.exitStatus);
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}

} // namespace quorvel::ctl
