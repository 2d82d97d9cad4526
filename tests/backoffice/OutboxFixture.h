#pragma once
// A reader application object on a temporary home, wired to a back office that can go
// down and come back, with its diagnostic lines and out-of-service calls collected.

#include "base/Log.h"
#include "backoffice/Outbox.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/LogRecorder.h"
#include "tests/backoffice/SwitchableBackOffice.h"

#include <QObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace pellindrow::test {

inline constexpr int kBoundMs = 20000;

// Waits for `done` while queued calls from the outbox's sender reach the main thread.
inline bool eventually(const std::function<bool()>& done, int boundMs = kBoundMs)
{
    return QTest::qWaitFor(done, boundMs);
}

struct OutboxFixture {
    explicit OutboxFixture(int retryFirstMs = 20, int maxRecords = 500, int maxETickets = 20000)
    {
        config.home = home.path();
        config.backofficeAddress = backOffice.address();
        config.debug = true;
        config.outboxRetryFirstMs = retryFirstMs;
        config.outboxRetryMaxMs = std::max(retryFirstMs, 200);
        config.outboxMaxRecords = maxRecords;
        config.outboxMaxETickets = maxETickets;
        startApp();
    }
    ~OutboxFixture()
    {
        recorder.settings = nullptr;
        app.reset();
    }

    // A new application object on the same home: what a restart of the program finds.
    void startApp()
    {
        app.reset();
        log.clear();
        outOfServiceCalls = 0;
        app = std::make_unique<CoreReader>(config);
        recorder.settings = app.get();
        QObject::connect(app.get(), &BackOffice::outOfService, [this] { ++outOfServiceCalls; });
        app->Device_Id = QStringLiteral("11");
        app->Location_Id = QStringLiteral("3");
        app->StaffCardNum = QStringLiteral("ABCD1234");
    }

    Outbox::Status status() const { return app->outbox().status(); }

    // True once nothing waits any more and `n` requests have arrived in all.
    bool settledWith(int n) const
    {
        return status().waiting == 0 && backOffice.requests().size() == n;
    }

    int count(const QString& target) const { return backOffice.requests().count(target); }

    QTemporaryDir home;
    SwitchableBackOffice backOffice;
    SettingsFile config;
    std::unique_ptr<CoreReader> app;
    LogRecorder recorder;
    QStringList& log = recorder.lines;
    int outOfServiceCalls = 0;
};

}  // namespace pellindrow::test
