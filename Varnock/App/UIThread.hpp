#pragma once

// Helpers of the controller's sections: jobs for the UI thread and the background queue, and the
// reason of a failure.

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QThreadPool>

#include <exception>
#include <functional>

namespace quorvel {

// Runs `job` on the UI thread. The application object is the context so that the job is
// delivered even when the section that posted it is gone (jobs check their weak pointer).
template <class Job>
void postToUI(Job job) {
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

template <class Job>
void runInBackground(QThreadPool& pool, Job job) {
    pool.start(std::function<void()>(std::move(job)));
}

/// The reason of a failure as the layer below worded it.
QString describe(std::exception_ptr error);

} // namespace quorvel
