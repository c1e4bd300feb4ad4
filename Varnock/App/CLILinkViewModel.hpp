#pragma once

// CLILinkViewModel — the quorvelctl link (the controller's `cli`):
//   string  cliStatusText   state of the link
//   installCLI(), uninstallCLI()   in the background (busyAction "cli")

#include <QObject>
#include <QString>

#include <functional>

#include "Varnock/App/ControllerServices.hpp"

namespace quorvel {

class ActionState;

class CLILinkViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString cliStatusText READ cliStatusText NOTIFY cliStatusTextChanged)
public:
    CLILinkViewModel(const ControllerServices& services, ActionState& actions, QObject* parent = nullptr);

    QString cliStatusText() const { return cliStatusText_; }
    Q_INVOKABLE void installCLI();
    Q_INVOKABLE void uninstallCLI();

signals:
    void cliStatusTextChanged();

private:
    void setCLIStatusText(const QString& text);
    void runCLIAction(std::function<void(CLIHandle&)> action);

    ControllerServices services_;
    ActionState& actions_;
    QString cliStatusText_;
};

} // namespace quorvel
