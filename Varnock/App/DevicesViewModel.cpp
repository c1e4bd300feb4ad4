/*
 * Drives the device-listener section without storing the setting itself: each getter reads the
 * current DeviceAccess through Sources::read, and each edit builds a changed copy and funnels it
 * into apply, which normalises it, writes it only if it differs, and records any refusal in
 * problem_. Three things come from outside and are cached: the local interfaces, the firewall and
 * fingerprint texts, and the listener report. refresh reloads all three; refreshStatus reloads
 * only the report. The single changed signal notifies every property, so each path that alters
 * cached state or problem_ ends by emitting it. qrCodeImage turns the set-up URL into a grayscale
 * image through libqrencode.
 */
#include "Varnock/App/DevicesViewModel.hpp"

#include <qrencode.h>

#include <algorithm>

#include "VarnockCore/SourceAppPolicy.hpp"
#include "VarnockCore/Text.hpp"

namespace quorvel {

// Version 0 lets libqrencode choose the smallest symbol that fits, at error-correction level M in
// 8-bit mode. The image adds a four-module white border on each side, so a 21-module symbol
// becomes a 29×29 image. Only the low bit of each module byte marks it dark. Empty text or a
// failed encode gives a null QImage.
QImage qrCodeImage(const QString& text) {
    if (text.isEmpty()) return {};
    const QByteArray bytes = text.toUtf8();
    QRcode* code = QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    constexpr int quiet = 4;
    const int size = code->width + 2 * quiet;
    QImage image(size, size, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1) image.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
    QRcode_free(code);
    return image;
}

namespace {
// A host containing a colon (an IPv6 literal) is wrapped in brackets so that the port stays
// separable from it. Other hosts are joined to the port with a plain colon.
QString hostPort(const std::string& address, int port) {
    const QString host = QString::fromStdString(address);
    return (host.contains(u':') ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(host).arg(port);
}

// Anything under a minute reads as just now. Otherwise whole minutes are shown, truncated, so 150
// seconds gives 2.
QString secondsAgoText(int64_t seconds) {
    if (seconds < 60) return QStringLiteral("刚刚");
    return QStringLiteral("%1 分钟前").arg(seconds / 60);
}
} // namespace

// A missing interfaces function yields no networks. The order matters: checkFirewall reads the
// stored port, and refreshStatus emits the first changed.
DevicesViewModel::DevicesViewModel(Sources sources, QObject* parent)
    : QObject(parent), sources_(std::move(sources)) {
    interfaces_ = sources_.interfaces ? sources_.interfaces() : std::vector<LocalInterfaceNetwork>{};
    checkFirewall();
    refreshStatus();
}

// Both texts are asked for only while access is enabled and the function is present; otherwise
// they are cleared. Firewall lines are joined one per line.
void DevicesViewModel::checkFirewall() {
    const DeviceAccess access = sources_.read();
    firewall_ = access.enabled && sources_.firewall ? sources_.firewall(access.port).join(u'\n') : QString();
    fingerprint_ = access.enabled && sources_.fingerprint ? sources_.fingerprint() : QString();
}

// When normalisation throws, the stored value is left untouched and the error text is both kept in
// problem_ and returned. The firewall and fingerprint are rechecked only when `enabled` or the
// port changes, so an allow-list edit does not run them. refreshStatus always runs, which also
// emits changed, even when nothing was written.
QString DevicesViewModel::apply(DeviceAccess next) {
    try {
        next = normalizedDeviceAccess(next);
    } catch (const DeviceAccessError& error) {
        problem_ = QString::fromUtf8(error.what());
        emit changed();
        return problem_;
    }
    problem_.clear();
    if (next != sources_.read()) {
        const bool recheck = next.enabled != sources_.read().enabled || next.port != sources_.read().port;
        sources_.write(std::move(next));
        if (recheck) checkFirewall();
    }
    refreshStatus();
    return {};
}

// An empty selection counts as wanting devices. Otherwise one token must equal
// devicesSelectionToken after lowercasing.
bool DevicesViewModel::selectionWantsDevices() const {
    const auto tokens = SourceAppPolicy::tokens(sources_.selection().toStdString());
    if (tokens.empty()) return true;
    for (const auto& token : tokens)
        if (text::lowercased(token) == devicesSelectionToken) return true;
    return false;
}

// Returns early when the value is already set, so the offer is worked out only on a real switch.
// Switching off also clears it, because `on` is false.
void DevicesViewModel::setEnabled(bool on) {
    DeviceAccess next = sources_.read();
    if (next.enabled == on) return;
    next.enabled = on;
    // Switched on now: the networks the phone is on at this moment, shown and editable.
    if (on && next.allowedNetworks.empty()) next.allowedNetworks = networkTexts(interfaces_);
    // A device has no local application: a non-empty selection would leave its requests out.
    offerAddDevices_ = on && !selectionWantsDevices();
    // The refusal text is dropped here; QML reads it through `problem`.
    apply(std::move(next));
}

QString DevicesViewModel::allowList() const {
    return QString::fromStdString(text::join(sources_.read().allowedNetworks, ", "));
}

// A parse error is reported without calling apply, so the stored list and the firewall check stay
// as they were.
void DevicesViewModel::setAllowList(const QString& text) {
    DeviceAccess next = sources_.read();
    try {
        next.allowedNetworks = parseNetworkList(text.toStdString());
    } catch (const DeviceAccessError& error) {
        problem_ = QString::fromUtf8(error.what());
        emit changed();
        return;
    }
    apply(std::move(next));
}

QString DevicesViewModel::localNetworks() const {
    return QString::fromStdString(text::join(networkTexts(interfaces_), ", "));
}

// The range is checked before the narrowing cast. Without it, 70000 would wrap to 4464 as a
// uint16_t.
QString DevicesViewModel::setPort(int port) {
    if (port < 1 || port > 65535) {
        problem_ = QStringLiteral("设备端口需要是 1-65535。");
        emit changed();
        return problem_;
    }
    DeviceAccess next = sources_.read();
    next.port = uint16_t(port);
    return apply(std::move(next));
}

// There is one entry per interface, using the stored port rather than the listener's port. Two
// interfaces sharing an address give a single entry.
QStringList DevicesViewModel::addresses() const {
    QStringList list;
    for (const auto& network : interfaces_) list.append(hostPort(network.address, port()));
    list.removeDuplicates();
    return list;
}

// The index is clamped at use: with three addresses, an index of 5 picks the third and -1 picks
// the first.
QString DevicesViewModel::setupUrl() const {
    const QStringList list = addresses();
    if (list.isEmpty()) return {};
    return QStringLiteral("http://%1/").arg(list.at(std::clamp(setupAddress_, 0, int(list.size()) - 1)));
}

// The index is not checked against `addresses`; setupUrl clamps it.
void DevicesViewModel::setSetupAddress(int index) {
    if (index == setupAddress_) return;
    setupAddress_ = index;
    emit changed();
}

// Devices keep the report's order. Each connection count becomes a qulonglong in the map.
QVariantList DevicesViewModel::devices() const {
    QVariantList list;
    for (const auto& device : status_.devicesLastHour)
        list.append(QVariantMap{{QStringLiteral("address"), QString::fromStdString(device.address)},
                                {QStringLiteral("seen"), secondsAgoText(device.secondsAgo)},
                                {QStringLiteral("connections"), qulonglong(device.connections)}});
    return list;
}

// The port shown is the listener's actual port from the report, not the stored setting.
QString DevicesViewModel::warning() const {
    if (!listening()) return {};
    return QStringLiteral("设备监听已开启：允许网络中的设备可经端口 %1 使用本机代理，不用时请关闭。").arg(*status_.port);
}

// Appears only in one case: enabled, the report says a server runs, yet the report has no device
// port.
QString DevicesViewModel::listenerProblem() const {
    if (!enabled() || !status_.serving || listening()) return {};
    return QStringLiteral("设备端口 %1 未能打开（可能已被其他程序占用），请换一个端口。").arg(port());
}

// The token goes on its own line, with a newline added only when the selection is non-empty and
// lacks a trailing one. The offer is cleared even when the token was already there.
void DevicesViewModel::addDevicesToSelection() {
    if (!selectionWantsDevices()) {
        QString selection = sources_.selection();
        if (!selection.isEmpty() && !selection.endsWith(u'\n')) selection += u'\n';
        sources_.setSelection(selection + QString::fromUtf8(devicesSelectionToken.data(), devicesSelectionToken.size()));
    }
    offerAddDevices_ = false;
    emit changed();
}

void DevicesViewModel::dismissOffer() {
    offerAddDevices_ = false;
    emit changed();
}

// Without a status function a default report is used, which reads as not listening.
void DevicesViewModel::refreshStatus() {
    status_ = sources_.status ? sources_.status() : DeviceListenerReport{};
    emit changed();
}

// Same three steps and order as the constructor.
void DevicesViewModel::refresh() {
    interfaces_ = sources_.interfaces ? sources_.interfaces() : std::vector<LocalInterfaceNetwork>{};
    checkFirewall();
    refreshStatus();
}

} // namespace quorvel
