/*
 * Connects the panel's login switch to LaunchAtLogin: every read builds a fresh entry object, and
 * every write enables it for this executable or disables it.
 */
#include "Varnock/UI/LaunchAtLoginSetting.hpp"

#include <QCoreApplication>

#include <filesystem>

#include "Varnock/Host/LaunchAtLogin.hpp"

namespace quorvel {

bool LaunchAtLoginSetting::isEnabled() const {
    return LaunchAtLogin().isEnabled();
}

void LaunchAtLoginSetting::setEnabled(bool enabled) {
    QString error;
    try {
        LaunchAtLogin entry;
        if (enabled) entry.enable(QCoreApplication::applicationFilePath().toStdString());
        else entry.disable();
    } catch (const std::filesystem::filesystem_error& e) {
        // Only filesystem errors are caught; the message names the failing path and the system's
        // reason.
        error = QStringLiteral("无法更改登录时启动：%1（%2）")
                    .arg(QString::fromStdString(e.path1().string()), QString::fromStdString(e.code().message()));
    }
    // Compared first, so two successes in a row emit nothing.
    if (error != errorText_) {
        errorText_ = error;
        emit errorTextChanged();
    }
    // Always: a refused change must put the switch back.
    emit enabledChanged();
}

} // namespace quorvel
