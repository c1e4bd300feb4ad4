// ca …: the local root certificate authority and its trust entries.
#include "Varnock/Certificates/CertificateAuthority.hpp"
#include "quorvelctl/Commands.hpp"

namespace quorvel::ctl {

using nlohmann::json;
namespace fs = std::filesystem;

// The error_code overloads make a missing or unreadable path count as absent instead of throwing.
// exists needs both the certificate and the key. Trust is queried only when the certificate file
// exists.
json certificateAuthorityState(CertificateAuthority& ca) {
    std::error_code ec;
    bool certificate = fs::exists(ca.caCertificatePath(), ec);
    bool key = fs::exists(ca.caKeyPath(), ec);
    return {{"exists", certificate && key},
            {"rootDirectory", ca.rootDirectory().string()},
            {"certificatePath", ca.caCertificatePath().string()},
            {"privateKeyPath", ca.caKeyPath().string()},
            {"trusted", certificate && ca.isRootCATrustedForSSL()}};
}

namespace {

// Every ca command runs its action on the shared authority and then reports the full state, so
// even ca.status prints the same fields.
Handler caCommand(std::function<std::optional<std::string>(CertificateAuthority&, const Invocation&)> action) {
    return [action](const Invocation& inv) {
        CertificateAuthority& ca = CertificateAuthority::shared();
        std::optional<std::string> message;
        try {
            message = action(ca, inv);
        } catch (const CertificateAuthorityError& e) {
            // The command and output details are added only when non-empty, so a failure without
            // them carries an empty details map.
            std::map<std::string, std::string> details;
            if (!e.command().empty()) details["command"] = e.command();
            if (!e.detail().empty()) details["output"] = e.detail();
            throw CommandError("certificate_error", e.what(), details);
        }
        return CommandOutcome{certificateAuthorityState(ca), message};
    };
}

} // namespace

void registerCACommands(HandlerTable& t) {
    t["ca.status"] = caCommand([](CertificateAuthority&, const Invocation&) { return std::nullopt; });
    // ensureRootCA is used as is, and its result is reported through the state rather than a
    // message.
    t["ca.ensure"] = caCommand([](CertificateAuthority& ca, const Invocation&) {
        ca.ensureRootCA();
        return std::nullopt;
    });
    t["ca.trust"] = caCommand([](CertificateAuthority& ca, const Invocation& inv) -> std::optional<std::string> {
        // --user and --system are exclusive. With neither flag, the user trust is installed.
        if (inv.flag("user") && inv.flag("system"))
            throw CommandError("usage", "give --user or --system, not both", {{"command", "ca.trust"}}, 2);
        // The root is ensured first, so trust is never installed for a certificate that does not
        // exist yet.
        ca.ensureRootCA();
        if (inv.flag("system")) {
            ca.installSystemKeychainTrust();
            return "根证书已加入系统信任。";
        }
        ca.installLoginKeychainTrust();
        return "根证书已加入用户信任（NSS 数据库）。";
    });
    const Handler untrust = caCommand([](CertificateAuthority& ca, const Invocation& inv) {
        // The user entry is always removed, and the system entry only with --system.
        ca.deleteLoginKeychainCertificate();
        if (inv.flag("system")) ca.deleteSystemKeychainCertificate();
        return std::nullopt;
    });
    // --all: every entry this tool may have installed, user and system, in one step (before the
    // package is removed, since removing it must not touch users' homes), naming each one.
    t["ca.untrust"] = [untrust](const Invocation& inv) {
        // Without --all, the plain untrust handler runs and the outcome has no removed list.
        if (!inv.flag("all")) return untrust(inv);
        std::vector<std::string> removed;
        // A one-off caCommand wraps the call, so errors map the same way and the state is still
        // reported. The names are captured through the reference.
        auto outcome = caCommand([&](CertificateAuthority& ca, const Invocation&) -> std::optional<std::string> {
            removed = ca.removeEveryTrust();
            if (removed.empty()) return "没有找到根证书的信任条目，无需移除。";
            return "已移除根证书的 " + std::to_string(removed.size()) + " 处信任条目。";
        })(inv);
        // removed is added even when empty, so callers can always read the list.
        outcome.data["removed"] = removed;
        return outcome;
    };
    t["ca.delete"] = caCommand([](CertificateAuthority& ca, const Invocation&) {
        // Deletion goes through caCommand too, so the printed state shows the authority after
        // deletion.
        ca.deleteRootCA();
        return std::nullopt;
    });
}

} // namespace quorvel::ctl
