#include "Varnock/UI/ClientReach.hpp"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>

#include "Varnock/Certificates/ProxyEnvironment.hpp"
#include "Varnock/Host/CLIInstaller.hpp"

namespace quorvel {

ClientReach::ClientReach(QObject* parent) : QObject(parent) {
    for (const auto& name : throwawayBrowsers)
        if (browserProgram(name)) {
            browser_ = QString::fromStdString(name);
            break;
        }
    try {
        toolPath_ = QString::fromStdString(CLIInstaller::shared().bundledCLIURL().string());
    } catch (const std::exception&) {
        // Left empty: the button says the tool is missing.
    }
}

void ClientReach::setPort(int port) {
    if (port < 0 || port > 65535) port = 0;
    if (port == port_) return;
    port_ = port;
    environmentLines_.clear();
    environmentProblem_.clear();
    // Only while the proxy runs: showing the panel alone must not create a root certificate.
    if (port_ > 0) {
        try {
            environmentLines_ = QString::fromStdString(shellLines(makeProxyEnvironment(uint16_t(port_), false), false));
        } catch (const std::exception& error) {
            environmentProblem_ = QStringLiteral("无法准备根证书，终端程序将无法信任代理的证书：") +
                                  QString::fromStdString(error.what());
        }
    }
    emit portChanged();
    emit environmentChanged();
    emit browserStateChanged();
}

QString ClientReach::browserUnavailableReason() const {
    if (port_ == 0) return QStringLiteral("代理未运行：启动代理后可用。");
    if (browser_.isEmpty()) return QStringLiteral("未安装 Chromium 或 Firefox。");
    // The throwaway profile trusts the root through a scratch NSS database.
    if (!findProgram({"certutil"})) return QStringLiteral("需要 certutil（libnss3-tools）才能让临时浏览器信任根证书。");
    if (toolPath_.isEmpty() || !QFileInfo(toolPath_).isExecutable())
        return QStringLiteral("找不到应用附带的 quorvelctl，无法启动临时浏览器。");
    return {};
}

void ClientReach::setToolPath(const QString& path) {
    if (path == toolPath_) return;
    toolPath_ = path;
    emit browserStateChanged();
}

void ClientReach::copyEnvironmentLines() {
    if (environmentLines_.isEmpty()) return;
    QGuiApplication::clipboard()->setText(environmentLines_);
    setMessage(QStringLiteral("已复制到剪贴板。"));
}

bool ClientReach::openBrowser() {
    if (const QString reason = browserUnavailableReason(); !reason.isEmpty()) {
        setMessage(reason);
        return false;
    }
    // The tool waits for the browser and then removes the scratch profile, so it runs on its
    // own: the browser stays open when the panel closes.
    const QStringList arguments = {QStringLiteral("browser"), browser_, QStringLiteral("--port"), QString::number(port_)};
    if (!QProcess::startDetached(toolPath_, arguments)) {
        setMessage(QStringLiteral("无法启动 ") + toolPath_ + QStringLiteral("。"));
        return false;
    }
    setMessage(QStringLiteral("已用临时配置启动 ") + browser_ + QStringLiteral("，关闭浏览器后临时配置会被删除。"));
    return true;
}

void ClientReach::setMessage(const QString& message) {
    message_ = message;
    emit messageChanged();
}

} // namespace quorvel
