#pragma once

// ConfigurationSession — the configuration as the panel edits it (the controller's
// `configuration`): the lists it shows, their saving under quorvelctl's edit lock and the reload
// when quorvelctl announces a change.
//   string  sourceApps                  READ/WRITE: client apps the rules apply to, one per line
//   bool    keepClientConnectionsAlive  READ/WRITE: client connections stay open after answers
// The rule lists are its RuleListsViewModel (the controller's `ruleLists`).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "Varnock/App/ControllerServices.hpp"
#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

class ConfigurationChangeObserver;
class ConfigurationWriter;
class RuleListsViewModel;

class ConfigurationSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString sourceApps READ sourceApps WRITE setSourceApps NOTIFY sourceAppsChanged)
    Q_PROPERTY(bool keepClientConnectionsAlive READ keepClientConnectionsAlive WRITE setKeepClientConnectionsAlive
                   NOTIFY keepClientConnectionsAliveChanged)
public:
    /// Where a run stands: its bound port (0 while stopped) and how an edit reaches it.
    struct Run {
        std::function<uint16_t()> listenPort;
        std::function<void()> apply;
    };

    /// Loads the stored configuration into the lists.
    ConfigurationSession(const ControllerServices& services, QObject* parent = nullptr);
    /// Saves what is pending.
    ~ConfigurationSession() override;

    void setRun(Run run) { run_ = std::move(run); }

    QString sourceApps() const;
    void setSourceApps(const QString& text);
    bool keepClientConnectionsAlive() const { return lists_.keepClientConnectionsAlive; }
    /// Saved with the configuration and, while running, applied from the next request on.
    void setKeepClientConnectionsAlive(bool on);
    RuleListsViewModel* ruleLists() const { return ruleLists_; }

    /// The lists and settings as the panel edits them (in configuration form).
    const ProxyConfiguration& lists() const { return lists_; }
    /// Edits the lists in place; the caller publishes the change, then calls save().
    ProxyConfiguration& editableLists() { return lists_; }
    /// The configuration of a run (listen port = the bound one, or 0), normalised; throws.
    ProxyConfiguration currentConfiguration() const;
    /// Stores the lists (in the background) and applies them to a running server.
    void save();
    /// Returns once every pending edit is stored.
    void flush();
    /// Loads the stored configuration into the lists without saving, then pushes it into the
    /// running server. Runs when quorvelctl announces a change.
    void reloadExternalConfiguration();

signals:
    void sourceAppsChanged();
    void keepClientConnectionsAliveChanged();
    /// The lists were replaced from the store (a reload or a merged save).
    void listsReplaced();

private:
    /// The lists as a configuration to save (not normalised).
    ProxyConfiguration editedConfiguration() const;
    /// Shows `next` in the panel without saving (a reload or a merged save).
    void replaceLists(const ProxyConfiguration& next);
    void handleSaved(const ProxyConfiguration& submitted, const ProxyConfiguration& stored, bool merged);
    void applyToRun() const;
    void observeExternalConfigurationChanges();

    ControllerServices services_;
    Run run_;
    ProxyConfiguration lists_;
    /// The stored configuration the lists were last synchronised with (the base of a merge).
    ProxyConfiguration syncedBase_;
    bool isReloadingExternalConfiguration_ = false;
    RuleListsViewModel* ruleLists_ = nullptr;
    ConfigurationChangeObserver* configurationObserver_ = nullptr;
    std::unique_ptr<ConfigurationWriter> writer_;
};

} // namespace quorvel
