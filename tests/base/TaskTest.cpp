// The background task: events reach the main thread in the order queued.

#include "base/Task.h"
#include "tests/support/LogRecorder.h"

#include "base/Log.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pellindrow;

namespace {

// Logs a Task's signals as text in arrival order, so a test can compare a whole run with one list.
// The lambdas capture this, so the object must stay where it was built while the task can still
// emit.
struct Recorder {
    explicit Recorder(Task& task)
    {
        // Taken from the constructing thread, so a Recorder has to be built on the main thread.
        mainThread = QThread::currentThread();
        // With no context object given to connect, each lambda runs directly in the thread that
        // emits; that is what lets log() notice a signal emitted on the wrong thread.
        QObject::connect(&task, &Task::Begin, [this] { log("Begin"); });
        QObject::connect(&task, &Task::Finished, [this] { log("Finished"); });
        QObject::connect(&task, &Task::Killed, [this] { log("Killed"); });
        QObject::connect(&task, &Task::UpdateUIEvent, [this](const QVariantMap& m) {
            // Keys are joined in sorted order but only the first key's value is kept: {"ETicket",
            // 1} becomes "UpdateUI:ETicket=1". firstKey() needs a map that is not empty.
            log("UpdateUI:" + QStringList(m.keys()).join(',') + "=" + m.value(m.firstKey()).toString());
        });
    }
    void log(const QString& what)
    {
        events << what;
        if (QThread::currentThread() != mainThread)
            offMainThread = true;
    }
    bool waitFor(const QString& last)
    {
        // Runs the event loop until the newest event matches, for at most 20 s. An earlier match
        // does not count, but one left over from a previous run ends the wait at once.
        return QTest::qWaitFor([&] { return !events.isEmpty() && events.last() == last; }, 20000);
    }
    QStringList events;
    QThread* mainThread;
    bool offMainThread = false;
};

}  // namespace

TEST(TaskTest, updatesArriveOnTheMainThreadBetweenBeginAndFinished)
{
    Task task;
    Recorder rec(task);
    task.RunHandler = [](Task& t) {
        for (int i = 1; i <= 3; ++i)
            t.UpdateUI({{"ETicket", i}});
    };
    task.Run();
    ASSERT_TRUE(rec.waitFor("Finished"));
    EXPECT_EQ(rec.events, QStringList({"Begin", "UpdateUI:ETicket=1", "UpdateUI:ETicket=2", "UpdateUI:ETicket=3",
                                       "Finished"}));
    EXPECT_FALSE(rec.offMainThread);
}

TEST(TaskTest, laterPairWithTheSameNameReplacesTheEarlier)
{
    Task task;
    QVariantMap got;
    QObject::connect(&task, &Task::UpdateUIEvent, [&](const QVariantMap& m) { got = m; });
    task.RunHandler = [](Task& t) { t.UpdateUI({{"ETicket", 1}, {"ETicket", 2}}); };
    task.Run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !got.isEmpty(); }, 20000));
    EXPECT_EQ(got.size(), 1);
    EXPECT_EQ(got.value("ETicket").toInt(), 2);
}

TEST(TaskTest, killedTaskDeliversKilledAndNoFinished)
{
    Task task;
    Recorder rec(task);
    QSemaphore started;
    task.RunHandler = [&](Task& t) {
        t.UpdateUI({{"ETicket", 1}});
        started.release();
        for (;;) {
            // The loop has no exit of its own, so only this call can end the body after Kill().
            t.CheckKilled();
            QThread::yieldCurrentThread();
        }
    };
    task.Run();
    // Blocks without handling events, so the kill comes after the update was queued but before it
    // is delivered.
    started.acquire();
    task.Kill();
    ASSERT_TRUE(rec.waitFor("Killed"));
    task.wait();
    // Delivers whatever is still queued, so a stray Finished after Killed would show in the list.
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.events, QStringList({"Begin", "UpdateUI:ETicket=1", "Killed"}));
}

TEST(TaskTest, manyUpdatesQueuedWhileTheMainThreadIsBusyAllArriveInOrder)
{
    Task task;
    std::vector<int> seen;
    QObject::connect(&task, &Task::UpdateUIEvent, [&](const QVariantMap& m) { seen.push_back(m.value("n").toInt()); });
    bool finished = false;
    QObject::connect(&task, &Task::Finished, [&] { finished = true; });
    task.RunHandler = [](Task& t) {
        for (int i = 0; i < 5000; ++i)
            t.UpdateUI({{"n", i}});
    };
    task.Run();
    task.wait();  // the main thread is busy until the thread is done
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 20000));
    // Checked first because the loop below indexes seen up to 4999.
    ASSERT_EQ(seen.size(), 5000u);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(seen[i], i);
}

TEST(TaskTest, runningAgainAfterFinishedGivesANewSequence)
{
    Task task;
    Recorder rec(task);
    task.RunHandler = [](Task& t) { t.UpdateUI({{"run", 1}}); };
    task.Run();
    ASSERT_TRUE(rec.waitFor("Finished"));
    task.wait();
    task.Run();
    // Counts to 3 + 3 events, since waitFor("Finished") would be satisfied by the first run's last
    // event.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rec.events.size() == 6; }, 20000));
    EXPECT_EQ(rec.events.mid(3), QStringList({"Begin", "UpdateUI:run=1", "Finished"}));
}

TEST(TaskTest, anErrorEscapingTheBodyEndsOnlyTheTaskAndIsLogged)
{
    test::LogRecorder log;
    const QStringList& lines = log.lines;
    Task task;
    Recorder rec(task);
    task.RunHandler = [](Task& t) {
        t.UpdateUI({{"ETicket", 1}});
        throw std::runtime_error("notch sensor gone");
    };
    task.Run();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines.filter("notch sensor gone").isEmpty(); }, 20000));
    ASSERT_TRUE(task.wait(20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.events, QStringList({"Begin", "UpdateUI:ETicket=1"}));
    // Comparing the whole filtered list also proves the error was logged only once.
    EXPECT_EQ(lines.filter("notch sensor gone"), QStringList{"Task: the task ended on notch sensor gone"});

    // The program and the task go on: the next run is a whole one.
    task.RunHandler = [](Task& t) { t.UpdateUI({{"run", 2}}); };
    task.Run();
    // Safe to wait by name here: the failed run left UpdateUI as the last event, and mid(2) skips
    // its two entries.
    ASSERT_TRUE(rec.waitFor("Finished"));
    EXPECT_EQ(rec.events.mid(2), QStringList({"Begin", "UpdateUI:run=2", "Finished"}));
}

int main(int argc, char** argv)
{
    // Must exist before the tests run, as their waits depend on its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
