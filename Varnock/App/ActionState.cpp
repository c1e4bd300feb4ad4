/*
 * Holds the panel's shared busy and failure state plus a one-thread job queue; setters emit only
 * on a real change, and clearing the toggle or the background action also emits actionEnded so
 * that a waiting quit can go ahead.
 */
#include "Varnock/App/ActionState.hpp"

#include <cstdio>

namespace quorvel {

ActionState::ActionState(QObject* parent) : QObject(parent), jobs_(std::make_unique<QThreadPool>()) {
    // With a single thread, queued background jobs run one after another and never at the same
    // time.
    jobs_->setMaxThreadCount(1);
}

ActionState::~ActionState() { jobs_->waitForDone(); }

void ActionState::setToggling(bool value) {
    if (isToggling_ == value) return;
    isToggling_ = value;
    emit isTogglingChanged();
    if (!value) emit actionEnded();
}

void ActionState::setBusyAction(const QString& action) {
    if (busyAction_ == action) return;
    busyAction_ = action;
    emit busyActionChanged();
    if (action.isEmpty()) emit actionEnded();
}

void ActionState::endBusyAction(const std::function<void()>& handOver) {
    busyAction_.clear();
    // The hand-over runs after busyAction is already empty but before any signal goes out.
    if (handOver) handOver();
    emit busyActionChanged();
    emit actionEnded();
}

void ActionState::reportFailure(const QString& target, const QString& text) {
    std::fprintf(stderr, "quorvel: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
    actionMessage_ = text;
    actionMessageTarget_ = target;
    emit actionMessageChanged();
}

void ActionState::beginAction() {
    if (actionMessage_.isEmpty() && actionMessageTarget_.isEmpty()) return;
    actionMessage_.clear();
    actionMessageTarget_.clear();
    emit actionMessageChanged();
}

} // namespace quorvel
