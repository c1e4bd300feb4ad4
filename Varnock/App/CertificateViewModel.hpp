#pragma once

// CertificateViewModel — the local root CA (the controller's `certificate`):
//   bool    isRootCertificateTrusted  root CA trusted for TLS
//   string  rootCertificateProblem    what is wrong with the root files ("" when nothing)
//   installRootCertificate(), reinstallRootCertificate(), deleteRootCertificate()
//   repairRootCertificate()           a new root and its trust (after the panel confirmed)
//   refreshRootCertificateTrust()     re-reads trust (the panel calls it when shown)
// The actions run in the background (busyAction "certificate"); a running proxy restarts after
// a new root.

#include <QObject>
#include <QString>

#include <functional>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel {

class ActionState;
class ProxyRunState;

class CertificateViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRootCertificateTrusted READ isRootCertificateTrusted NOTIFY isRootCertificateTrustedChanged)
    Q_PROPERTY(QString rootCertificateProblem READ rootCertificateProblem NOTIFY rootCertificateProblemChanged)
public:
    CertificateViewModel(const ControllerServices& services, ActionState& actions, ProxyRunState& run,
                         QObject* parent = nullptr);

    bool isRootCertificateTrusted() const { return isRootCertificateTrusted_; }
    QString rootCertificateProblem() const { return rootCertificateProblem_; }

    Q_INVOKABLE void installRootCertificate();
    Q_INVOKABLE void reinstallRootCertificate();
    Q_INVOKABLE void deleteRootCertificate();
    Q_INVOKABLE void repairRootCertificate();
    Q_INVOKABLE void refreshRootCertificateTrust();

signals:
    void isRootCertificateTrustedChanged();
    void rootCertificateProblemChanged();

private:
    void setRootCertificateTrusted(bool value);
    void setRootCertificateProblem(const QString& problem);
    void runCertificateAction(std::function<void(CertificateHandle&)> steps, bool restartOnSuccess);

    ControllerServices services_;
    ActionState& actions_;
    ProxyRunState& run_;
    bool isRootCertificateTrusted_ = false;
    QString rootCertificateProblem_;
};

} // namespace quorvel
