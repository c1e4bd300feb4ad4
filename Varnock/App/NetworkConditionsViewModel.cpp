/*
 * Presents the throttling settings to QML while keeping none of them: each getter calls the
 * reader, and each setter copies the current value, changes one part and passes it to apply. apply
 * normalises the copy, writes it only when it differs from what the reader returns, and emits
 * changed in every case, so bindings reread after refusals and no-op edits too. problem_ is the
 * only state of its own, holding the last refusal until an edit is taken. rateText and summary
 * format the figures in effect for display.
 */
#include "Varnock/App/NetworkConditionsViewModel.hpp"

#include "VarnockCore/Text.hpp"

namespace quorvel {

namespace {
// Zero means unlimited. Megabits are used only from 1000 kbit/s and on multiples of 100: 1500
// gives "1.5 Mbit/s", while 1550 and 750 stay in kbit/s.
QString rateText(uint32_t kbps) {
    if (kbps == 0) return QStringLiteral("不限");
    if (kbps >= 1000 && kbps % 100 == 0) return QStringLiteral("%1 Mbit/s").arg(double(kbps) / 1000.0);
    return QStringLiteral("%1 kbit/s").arg(kbps);
}
} // namespace

NetworkConditionsViewModel::NetworkConditionsViewModel(Reader read, Writer write, QObject* parent)
    : QObject(parent), read_(std::move(read)), write_(std::move(write)) {}

// Only NetworkConditionsError from normalisation is caught. On success, problem_ is cleared before
// the write, and changed follows both outcomes.
QString NetworkConditionsViewModel::apply(NetworkConditions next) {
    try {
        next = normalizedNetworkConditions(next);
    } catch (const NetworkConditionsError& error) {
        problem_ = QString::fromUtf8(error.what());
        emit changed();
        return problem_;
    }
    problem_.clear();
    if (next != read_()) write_(std::move(next));
    emit changed();
    return {};
}

// Setting the current value again writes nothing, because apply compares the result with the
// reader's value first.
void NetworkConditionsViewModel::setEnabled(bool on) {
    NetworkConditions next = read_();
    next.enabled = on;
    apply(std::move(next));
}

void NetworkConditionsViewModel::setProfile(const QString& name) {
    NetworkConditions next = read_();
    next.profile = name.toStdString();
    apply(std::move(next));
}

QString NetworkConditionsViewModel::hosts() const {
    return QString::fromStdString(text::join(read_().hosts, ", "));
}

// The host text is parsed outside any try block, so only errors from normalisation in apply become
// a refusal.
void NetworkConditionsViewModel::setHosts(const QString& text) {
    NetworkConditions next = read_();
    next.hosts = parseNetworkHostList(text.toStdString());
    apply(std::move(next));
}

// Negative figures are refused here because the uint32_t casts would wrap them: -1 would become
// 4294967295. Every other figure is checked only by normalisation in apply. A taken edit also
// switches the profile to the custom name.
QString NetworkConditionsViewModel::setCustom(int downloadKbps, int uploadKbps, int latencyMs) {
    if (downloadKbps < 0 || uploadKbps < 0) {
        problem_ = QStringLiteral("带宽不能为负数（0 表示不限）。");
        emit changed();
        return problem_;
    }
    if (latencyMs < 0) {
        problem_ = QStringLiteral("网络模拟的延迟需要是 0-10000 毫秒。");
        emit changed();
        return problem_;
    }
    NetworkConditions next = read_();
    next.profile = std::string(NetworkConditions::customProfileName);
    next.downloadKbps = uint32_t(downloadKbps);
    next.uploadKbps = uint32_t(uploadKbps);
    next.latencyMilliseconds = uint32_t(latencyMs);
    return apply(std::move(next));
}

// Presets keep the order given by networkPresets, and each uses its name for both value and title.
// One custom entry with an empty detail always comes last.
QVariantList NetworkConditionsViewModel::profiles() const {
    QVariantList list;
    for (const auto& preset : networkPresets())
        list.append(QVariantMap{{QStringLiteral("value"), QString::fromStdString(preset.name)},
                                {QStringLiteral("title"), QString::fromStdString(preset.name)},
                                {QStringLiteral("detail"), QStringLiteral("↓%1 ↑%2 %3 ms")
                                                               .arg(rateText(preset.downloadKbps), rateText(preset.uploadKbps))
                                                               .arg(preset.latencyMilliseconds)}});
    list.append(QVariantMap{{QStringLiteral("value"), QStringLiteral("custom")},
                            {QStringLiteral("title"), QStringLiteral("自定义")},
                            {QStringLiteral("detail"), QString()}});
    return list;
}

QString NetworkConditionsViewModel::summary() const {
    const NetworkConditions conditions = read_();
    // The figures come from effectiveProfile rather than the stored custom fields, so a preset's
    // own numbers are shown while a preset is chosen.
    const NetworkProfile profile = conditions.effectiveProfile();
    const QString name = profile.name == NetworkConditions::customProfileName ? QStringLiteral("自定义")
                                                                              : QString::fromStdString(profile.name);
    const QString where = conditions.hosts.empty()
                              ? QStringLiteral("所有主机")
                              : QStringLiteral("主机名含 %1").arg(QString::fromStdString(text::join(conditions.hosts, "、")));
    // The four-argument arg fills %1–%4, that is the prefix, the name and both rates. The next two
    // calls fill %5 with the latency and %6 with the host scope. The prefix is empty while
    // throttling is off.
    return QStringLiteral("%1%2：下行 %3，上行 %4，延迟 %5 ms，%6")
        .arg(conditions.enabled ? QStringLiteral("网络模拟中 · ") : QString(), name, rateText(profile.downloadKbps),
             rateText(profile.uploadKbps))
        .arg(profile.latencyMilliseconds)
        .arg(where);
}

} // namespace quorvel
