#include "base/Task.h"

#include "base/Clock.h"
#include "base/Log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <exception>

namespace pellindrow {

Task::Task(QObject* parent) : QThread(parent) {}

Task::~Task()
{
    Kill();
    wait();
}

void Task::Run()
{
    killRequested_ = false;
    start();
}

void Task::Kill()
{
    killRequested_ = true;
}

void Task::CheckKilled() const
{
    if (killRequested_)
        throw KilledSignal{};
}

void Task::run()
{
    InternalPushEvent({TaskEvent::Types::Begin, std::nullopt});
    try {
        if (RunHandler)
            RunHandler(*this);
    } catch (const KilledSignal&) {
        InternalPushEvent({TaskEvent::Types::Killed, std::nullopt});
        return;
    } catch (const std::exception& error) {
        // An error escaping the body would end the whole program; it ends the task.
        reportEscaped(QString::fromLocal8Bit(error.what()));
        return;
    } catch (...) {
        reportEscaped(QStringLiteral("an unknown error"));
        return;
    }
    InternalPushEvent({TaskEvent::Types::Finished, std::nullopt});
}

void Task::reportEscaped(const QString& what)
{
    // Also with the diagnostic log off: a task that died is worth a line in the journal.
    JournalMsg(QStringLiteral("Task: the task ended on %1").arg(what));
}

void Task::UpdateUI(QVariantMap arguments)
{
    InternalPushEvent({TaskEvent::Types::UpdateUI, std::move(arguments)});
}

void Task::UpdateUI(std::initializer_list<std::pair<QString, QVariant>> pairs)
{
    QVariantMap arguments;
    for (const auto& [name, value] : pairs)
        arguments.insert(name, value);
    UpdateUI(std::move(arguments));
}

void Task::InternalPushEvent(TaskEvent event)
{
    QMutexLocker lock(&mLock);
    mEvents.push_back(std::move(event));
    // One delivery per burst: it fires at the next turn of the main event loop.
    if (!dispatchArmed_) {
        dispatchArmed_ = true;
        QMetaObject::invokeMethod(this, &Task::InternalDispatchEvents, Qt::QueuedConnection);
    }
}

void Task::InternalDispatchEvents()
{
    for (;;) {
        TaskEvent event;
        {
            QMutexLocker lock(&mLock);
            if (mEvents.empty()) {
                dispatchArmed_ = false;
                return;
            }
            event = std::move(mEvents.front());
            mEvents.pop_front();
        }
        // The lock is not held while a handler runs, so the thread keeps queuing.
        switch (event.Type) {
        case TaskEvent::Types::Begin:
            emit Begin();
            break;
        case TaskEvent::Types::Finished:
            emit Finished();
            break;
        case TaskEvent::Types::UpdateUI:
            emit UpdateUIEvent(event.Arguments.value_or(QVariantMap()));
            break;
        case TaskEvent::Types::Killed:
            emit Killed();
            break;
        }
        Clock::instance().yieldThread();
    }
}

}  // namespace pellindrow
