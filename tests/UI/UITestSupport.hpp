#pragma once

// Shared pieces of the panel tests and the screenshot tool: a controller on the real services,
// realistic rules, desktop entries for the picker, and the panel loaded into a window.

#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QString>

#include <memory>

#include "Varnock/App/ProxyViewModel.hpp"
#include "Varnock/App/RuleListsViewModel.hpp"
#include "Varnock/ProxyServer/ExchangeLog.hpp"

namespace quorvel::test {

/// A controller on the standard services (the caller isolates HOME and the XDG folders).
std::unique_ptr<ProxyViewModel> makeController();

/// Fills every rule family with rules a web developer would write.
void fillRealisticRules(ProxyViewModel& controller);

/// Fills a traffic log with exchanges a web developer would see: API calls forwarded to a local
/// server, a CORS preflight, a mock, an image, a failure, a tunnel and a WebSocket.
void fillRealisticTraffic(ExchangeLog& log);

/// Writes desktop entries (browsers and a few tools) into `<dataHome>/applications` and points
/// XDG_DATA_HOME and XDG_DATA_DIRS at that folder alone.
void installDesktopEntries(const QString& dataHome);

/// The panel in a window of its own.
struct PanelWindow {
    PanelWindow(ProxyViewModel& controller, const QString& widthMode, QSize size);
    QQuickView view;
    QQuickItem* root() const { return view.rootObject(); }
};

/// Activates a control the way a keyboard user does: focus, then Return.
void press(QQuickWindow* window, QQuickItem* item);

/// Types ASCII text into the window's focused item, one key at a time.
void typeText(QWindow* window, const QString& text);

/// The first descendant item with that object name, searched from `from`.
QQuickItem* findItem(QQuickItem* from, const QString& objectName);
/// All descendant items with that object name, in tree order.
QList<QQuickItem*> findItems(QQuickItem* from, const QString& objectName);

} // namespace quorvel::test
