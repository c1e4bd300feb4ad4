/*
 * Keeps the command-line link's status text for the panel and runs install or uninstall off the UI
 * thread. runCLIAction claims the shared ActionState, runs the step in a background job and reads
 * the status there. It then posts to the UI thread, which sets the text, reports any failure and
 * clears the busy action.
 */
#include "Varnock/App/CLILinkViewModel.hpp"

#include <QPointer>

#include "Varnock/App/ActionState.hpp"
#include "Varnock/App/UIThread.hpp"

namespace quorvel {

CLILinkViewModel::CLILinkViewModel(const ControllerServices& services, ActionState& actions, QObject* parent)
    : QObject(parent), services_(services), actions_(actions) {
    cliStatusText_ = QString::fromStdString(services_.cli->statusText());
}

void CLILinkViewModel::setCLIStatusText(const QString& text) {
    if (cliStatusText_ == text) return;
    cliStatusText_ = text;
    emit cliStatusTextChanged();
}

// MARK: - Actions

void CLILinkViewModel::installCLI() {
    runCLIAction([](CLIHandle& cli) { cli.install(); });
}

void CLILinkViewModel::uninstallCLI() {
    runCLIAction([](CLIHandle& cli) { cli.uninstall(); });
}

void CLILinkViewModel::runCLIAction(std::function<void(CLIHandle&)> action) {
    // One action at a time across the panel: a request made while busy is dropped, not queued.
    if (actions_.isBusy()) return;
    actions_.beginAction();
    actions_.setBusyAction(QStringLiteral("cli"));
    QPointer<CLILinkViewModel> weak(this);
    runInBackground(actions_.jobs(), [weak, cli = services_.cli, action = std::move(action)] {
        QString reason;
        try {
            action(*cli);
        } catch (...) {
            reason = describe(std::current_exception());
        }
        // Read even after a failure, so the panel shows what a half-done step left behind.
        const QString status = QString::fromStdString(cli->statusText());
        postToUI([weak, reason, status] {
            if (!weak) return;
            weak->setCLIStatusText(status);
            if (!reason.isEmpty()) weak->actions_.reportFailure(QStringLiteral("cli"), QStringLiteral("CLI 操作失败：") + reason);
            weak->actions_.setBusyAction(QString());
        });
    });
}

} // namespace quorvel
