#pragma once
// A background thread whose body hands updates to the main thread as dictionaries.
// Its start, its updates and its end are delivered on the main thread, in the order
// they were queued, through one queue guarded by one lock.

#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

namespace pellindrow {

struct TaskEvent {
    enum class Types : qint32 { Begin = 0, Finished = 1, UpdateUI = 2, Killed = 3 };
    Types Type = Types::Begin;
    std::optional<QVariantMap> Arguments;  // only for UpdateUI
};

class Task : public QThread {
    Q_OBJECT
public:
    explicit Task(QObject* parent = nullptr);
    ~Task() override;

    // The thread body (the owner's code); runs on the task's thread.
    std::function<void(Task&)> RunHandler;

    // Starts the thread. Callers start a task only when it is not running.
    void Run();

    // Asks a running body to end: the next CheckKilled() on the task's thread ends it
    // and the task delivers Killed instead of Finished.
    void Kill();
    // Called by the body between steps; ends the body when Kill() was asked.
    void CheckKilled() const;

    // Task's thread: queue an update carrying `arguments` (handed over, not copied back).
    void UpdateUI(QVariantMap arguments);
    // Task's thread: queue an update built from name-value pairs; a later pair with the
    // same name replaces the earlier value.
    void UpdateUI(std::initializer_list<std::pair<QString, QVariant>> pairs);

    // Any thread: append one event and arm the delivery.
    void InternalPushEvent(TaskEvent event);

signals:
    // Delivered on the main thread.
    void Begin();
    void Finished();
    void Killed();
    void UpdateUIEvent(const QVariantMap& arguments);

protected:
    void run() override;

private:
    // Main thread: delivers every queued event, including those queued meanwhile.
    void InternalDispatchEvents();

    struct KilledSignal {};
    void reportEscaped(const QString& what);

    QMutex mLock;                   // guards mEvents, dispatchArmed_
    std::deque<TaskEvent> mEvents;  // queued, not yet delivered
    bool dispatchArmed_ = false;    // a delivery is already on its way
    std::atomic<bool> killRequested_{false};
};

}  // namespace pellindrow
