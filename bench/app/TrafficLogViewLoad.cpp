// The traffic log window under load: 2,000 exchanges held, 100 more finishing every second on an
// engine thread (so the oldest leave as fast as new ones come), the list following the end.
// Prints one JSON line: how long each batch took on the GUI thread (model update plus the view's
// delegates), how late a 5 ms timer ran (what a user feels as stutter), frames drawn, peak RSS.
//   TrafficLogViewLoad [seconds] [exchanges per second]   (offscreen: QT_QPA_PLATFORM=offscreen)
// A rate of 0 measures the same window idle, the baseline for the timer's lateness.
#include <QApplication>
#include <QElapsedTimer>
#include <QQuickStyle>
#include <QQuickView>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "Varnock/App/TrafficLogModel.hpp"

Q_IMPORT_QML_PLUGIN(Varnock_UIPlugin)

using namespace quorvel;

namespace {

void finishOne(ExchangeLog& log, int n) {
    auto record = log.begin(n % 5 ? ExchangeKind::https : ExchangeKind::http);
    record->method = n % 4 ? "GET" : "POST";
    record->url = "https://api" + std::to_string(n % 7) + ".example.com/v1/items/" + std::to_string(n) + "?page=" +
                  std::to_string(n % 13);
    record->app = n % 3 ? "Firefox" : "Chromium";
    record->requestHeaders = {{"Host", "api.example.com"}, {"Accept", "application/json"}, {"User-Agent", "bench"}};
    record->status = n % 17 ? 200 : 503;
    record->reason = "OK";
    record->responseHeaders = {{"Content-Type", "application/json"}};
    record->responseBody.append(std::string(2048, 'x'), record->bodyCap);
    record->rules = {{"interception", {}, {}}, {"forward", "api.example.com", "dev"}};
    record->mark(&ExchangeTimings::decided);
    record->mark(&ExchangeTimings::firstResponseByte);
    log.finish(record, ExchangeOutcome::completed);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rate = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;

    auto log = std::make_shared<ExchangeLog>();
    TrafficLogModel model(log);
    for (int n = 0; n < 2000; ++n) finishOne(*log, n);
    model.refresh();

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setInitialProperties({{QStringLiteral("log"), QVariant::fromValue<QObject*>(&model)}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnock/UI/TrafficLogView.qml")));
    view.resize(1180, 720);
    view.show();

    // A batch is one removal of the oldest and one insert of the newest.
    std::vector<double> batches;
    QElapsedTimer batch;
    QObject::connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, [&] { batch.start(); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] {
        if (batch.isValid()) batches.push_back(double(batch.nsecsElapsed()) / 1e6);
        batch.invalidate();
    });
    int frames = 0;
    QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { ++frames; });
    std::vector<double> lateness;
    QElapsedTimer tick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (tick.isValid()) lateness.push_back(std::max(0.0, double(tick.nsecsElapsed()) / 1e6 - 5.0));
        tick.start();
    });

    std::atomic<bool> running{true};
    int finished = 0;
    std::thread engine([&] {
        auto next = std::chrono::steady_clock::now();
        for (int n = 2000; running; ++n) {
            if (rate == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            finishOne(*log, n);
            ++finished;
            next += std::chrono::microseconds(1000000 / rate);
            std::this_thread::sleep_until(next);
        }
    });
    QTimer::singleShot(500, [&] { probe.start(); });  // after the first frames
    QTimer::singleShot(500 + seconds * 1000, [&] { application.quit(); });
    application.exec();
    running = false;
    engine.join();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"seconds\":%d,\"rate\":%d,\"held\":%d,\"finished\":%d,\"batches\":%zu,\"batchMsP50\":%.2f,\"batchMsP99\":%.2f,"
                "\"batchMsMax\":%.2f,\"timerLateMsP99\":%.2f,\"timerLateMsMax\":%.2f,\"frames\":%d,\"peakRssMB\":%.1f}\n",
                seconds, rate, model.totalCount(), finished, batches.size(), percentile(batches, 0.5),
                percentile(batches, 0.99), percentile(batches, 1.0), percentile(lateness, 0.99),
                percentile(lateness, 1.0), frames, double(usage.ru_maxrss) / 1024.0);
    return 0;
}
