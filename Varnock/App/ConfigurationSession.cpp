#include "Varnock/App/ConfigurationSession.hpp"

#include <QPointer>

#include "Varnock/App/ConfigurationChangeObserver.hpp"
#include "Varnock/App/ConfigurationWriter.hpp"
#include "Varnock/App/RuleListsViewModel.hpp"
#include "Varnock/App/UIThread.hpp"
#include "VarnockCore/ConfigurationSections.hpp"
#include "VarnockCore/QuorvelConfigurationMerge.hpp"

namespace quorvel {

ConfigurationSession::ConfigurationSession(const ControllerServices& services, QObject* parent)
    : QObject(parent), services_(services) {
    const ProxyConfiguration stored = services_.configuration->load();
    syncedBase_ = stored;
    copyConfigurationSections(stored, lists_);
    ruleLists_ = new RuleListsViewModel(lists_, [this] { save(); }, this);

    QPointer<ConfigurationSession> weak(this);
    writer_ = std::make_unique<ConfigurationWriter>(services_.configuration, [weak](ConfigurationWriter::Saved saved) {
        postToUI([weak, saved = std::move(saved)] {
            if (weak) weak->handleSaved(saved.submitted, saved.stored, saved.merged);
        });
    });
    observeExternalConfigurationChanges();
}

ConfigurationSession::~ConfigurationSession() {
    writer_.reset();  // saves what is pending
}

QString ConfigurationSession::sourceApps() const { return QString::fromStdString(lists_.sourceApps); }

void ConfigurationSession::setSourceApps(const QString& text) {
    lists_.sourceApps = text.toStdString();
    emit sourceAppsChanged();
    save();
}

void ConfigurationSession::setKeepClientConnectionsAlive(bool on) {
    if (lists_.keepClientConnectionsAlive == on) return;
    lists_.keepClientConnectionsAlive = on;
    emit keepClientConnectionsAliveChanged();
    save();
}

ProxyConfiguration ConfigurationSession::currentConfiguration() const {
    return services_.configuration->normalized(editedConfiguration());
}

ProxyConfiguration ConfigurationSession::editedConfiguration() const {
    ProxyConfiguration configuration = services_.configuration->defaultConfiguration();
    configuration.listenPort = run_.listenPort ? run_.listenPort() : 0;
    configuration.rewriteToLocalhost = false;
    configuration.configureSystemProxy = true;
    configuration.interceptHTTPS = true;
    copyConfigurationSections(lists_, configuration);
    configuration.previousSystemProxy = services_.systemProxy->previousManualProxy();
    return configuration;
}

void ConfigurationSession::save() {
    if (isReloadingExternalConfiguration_) return;
    // Stored by the writer thread, under quorvelctl's edit lock; an invalid edit is not saved
    // and the panel keeps the user's text until the next valid edit saves everything.
    writer_->submit(syncedBase_, editedConfiguration());
    applyToRun();
}

void ConfigurationSession::flush() { writer_->flush(); }

void ConfigurationSession::applyToRun() const {
    if (run_.apply) run_.apply();
}

void ConfigurationSession::handleSaved(const ProxyConfiguration& submitted, const ProxyConfiguration& stored,
                                       bool merged) {
    syncedBase_ = stored;
    if (!merged) return;
    // The store held changes the panel had not seen: show them, keeping whatever the user typed
    // since this save was submitted.
    replaceLists(mergeConfigurationEdits(submitted, editedConfiguration(), stored));
    applyToRun();
}

void ConfigurationSession::replaceLists(const ProxyConfiguration& next) {
    const bool keepAliveChanged = lists_.keepClientConnectionsAlive != next.keepClientConnectionsAlive;
    copyConfigurationSections(next, lists_);
    isReloadingExternalConfiguration_ = true;
    ruleLists_->syncAll();
    emit sourceAppsChanged();
    emit listsReplaced();
    if (keepAliveChanged) emit keepClientConnectionsAliveChanged();
    isReloadingExternalConfiguration_ = false;
}

void ConfigurationSession::observeExternalConfigurationChanges() {
    QPointer<ConfigurationSession> weak(this);
    delete configurationObserver_;
    configurationObserver_ = new ConfigurationChangeObserver(
        [weak] {
            // A job of its own, so that the reload never runs inside the bus delivery.
            postToUI([weak] {
                if (weak) weak->reloadExternalConfiguration();
            });
        },
        this);
}

void ConfigurationSession::reloadExternalConfiguration() {
    const ProxyConfiguration stored = services_.configuration->load();
    // Edits still on their way to the store stay on top of the new content (the writer merges
    // them the same way when it saves).
    const ProxyConfiguration next = mergeConfigurationEdits(syncedBase_, editedConfiguration(), stored);
    syncedBase_ = stored;
    replaceLists(next);
    applyToRun();
}

} // namespace quorvel
