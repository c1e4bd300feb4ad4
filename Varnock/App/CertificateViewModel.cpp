#include "Varnock/App/CertificateViewModel.hpp"

#include <QPointer>

#include "Varnock/App/ActionState.hpp"
#include "Varnock/App/ProxyRunState.hpp"
#include "Varnock/App/UIThread.hpp"

namespace quorvel {

CertificateViewModel::CertificateViewModel(const ControllerServices& services, ActionState& actions,
                                           ProxyRunState& run, QObject* parent)
    : QObject(parent), services_(services), actions_(actions), run_(run) {
    isRootCertificateTrusted_ = services_.certificates->isRootCATrustedForSSL();
    rootCertificateProblem_ = QString::fromStdString(services_.certificates->rootCertificateProblem());
}

void CertificateViewModel::setRootCertificateTrusted(bool value) {
    if (isRootCertificateTrusted_ == value) return;
    isRootCertificateTrusted_ = value;
    emit isRootCertificateTrustedChanged();
}

void CertificateViewModel::setRootCertificateProblem(const QString& problem) {
    if (rootCertificateProblem_ == problem) return;
    rootCertificateProblem_ = problem;
    emit rootCertificateProblemChanged();
}

// MARK: - Actions

namespace {

// A root (the present one, or a new one) trusted, and no site certificate of an older root left.
void installTrustedRoot(CertificateHandle& ca) {
    ca.ensureRootCA();
    ca.installLoginKeychainTrust();
    ca.installSystemKeychainTrust();
    ca.clearGeneratedCertificates();
}

} // namespace

void CertificateViewModel::installRootCertificate() { runCertificateAction(installTrustedRoot, true); }

void CertificateViewModel::reinstallRootCertificate() {
    runCertificateAction(
        [](CertificateHandle& ca) {
            ca.deleteRootCA();
            installTrustedRoot(ca);
        },
        true);
}

// A broken root (half missing, expired, not matching its key) is kept by ensureRootCA, so
// installing again cannot mend it; a new root can.
void CertificateViewModel::repairRootCertificate() { reinstallRootCertificate(); }

void CertificateViewModel::deleteRootCertificate() {
    runCertificateAction([](CertificateHandle& ca) { ca.deleteRootCA(); }, false);
}

void CertificateViewModel::runCertificateAction(std::function<void(CertificateHandle&)> steps, bool restartOnSuccess) {
    if (actions_.isBusy()) return;
    actions_.beginAction();
    actions_.setBusyAction(QStringLiteral("certificate"));
    // Off the UI thread: the system trust step waits for the administrator prompt, and a
    // window that stops answering invites "Force Quit" with the system proxy applied.
    QPointer<CertificateViewModel> weak(this);
    runInBackground(actions_.jobs(), [weak, ca = services_.certificates, steps = std::move(steps), restartOnSuccess] {
        QString reason;
        try {
            steps(*ca);
        } catch (...) {
            reason = describe(std::current_exception());
        }
        const bool trusted = ca->isRootCATrustedForSSL();
        const QString problem = QString::fromStdString(ca->rootCertificateProblem());
        postToUI([weak, reason, trusted, problem, restartOnSuccess] {
            if (!weak) return;
            weak->setRootCertificateTrusted(trusted);
            weak->setRootCertificateProblem(problem);
            if (!reason.isEmpty()) weak->actions_.reportFailure(QStringLiteral("certificate"), QStringLiteral("证书操作失败：") + reason);
            // The restart takes the busy state over before a waiting quit can run.
            const bool restart = reason.isEmpty() && restartOnSuccess;
            ProxyRunState& run = weak->run_;
            weak->actions_.endBusyAction([restart, &run] {
                if (restart) run.restartAfterCertificateChange();
            });
        });
    });
}

void CertificateViewModel::refreshRootCertificateTrust() {
    setRootCertificateTrusted(services_.certificates->isRootCATrustedForSSL());
    setRootCertificateProblem(QString::fromStdString(services_.certificates->rootCertificateProblem()));
}

} // namespace quorvel
