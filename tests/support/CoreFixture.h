#pragma once
// The reader's core without a window: its settings record, system commands and back
// office on a temporary home folder, a loopback server for the network probe,
// stand-in system commands and a manual clock. Diagnostic lines are collected.

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/SystemCommands.h"
#include "backoffice/BackOffice.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/LogRecorder.h"
#include "tests/support/StandInCommands.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace pellindrow::test {

// The two records the tests of the outbox make, as the card flow makes them: a play's
// charge (for a coin-up of four pulses, its tickets creditable) and an e-ticket credit
// (a journal row of its own).
template <typename Reader>
struct RecordCalls {
    Outbox::Submitted AddTrans(const QString& bcode, const QString& points, const QString& quantity)
    {
        return static_cast<Reader&>(*this).BackOffice::AddTrans(bcode, points, quantity, 4, true);
    }
    Outbox::Submitted AddETicket(const QString& bcode, const QString& etickets)
    {
        return static_cast<Reader&>(*this).BackOffice::AddETicket(0, bcode, etickets);
    }
};

// The settings record and the back office together, as the application object holds
// them, for tests of the requests and the outbox.
struct CoreReader : Settings, BackOffice, RecordCalls<CoreReader> {
    explicit CoreReader(SettingsFile config) : Settings(std::move(config)), BackOffice(static_cast<Settings&>(*this)) {}
    using RecordCalls<CoreReader>::AddTrans;
    using RecordCalls<CoreReader>::AddETicket;
};

// Settings for a reader under test: a temporary home, the loopback server as its back
// office and as the network probe's site, a fixed device code.
inline SettingsFile testConfig(const QTemporaryDir& home, const FixtureServer& server)
{
    SettingsFile config;
    config.home = home.path();
    config.backofficeAddress = server.address();
    config.deviceCode = QStringLiteral("TESTDEVICE01");
    config.probeUrl = QStringLiteral("http://") + server.address() + QStringLiteral("/");
    QDir(home.path()).mkpath(QStringLiteral("Pellindrow"));
    return config;
}

struct CoreFixture {
    CoreFixture()
    {
        Clock::install(&clock);
        app = std::make_unique<Settings>(testConfig(home, server));
        commands = std::make_unique<SystemCommands>(*app);
        backOffice = std::make_unique<BackOffice>(*app);
        recorder.settings = app.get();
    }
    ~CoreFixture()
    {
        recorder.settings = nullptr;
        backOffice.reset();
        commands.reset();
        app.reset();
        Clock::install(nullptr);
    }

    QTemporaryDir home;
    FixtureServer server;
    StandInCommands standIns;
    ManualClock clock;
    // The settings record: the fields that are App's.
    std::unique_ptr<Settings> app;
    std::unique_ptr<SystemCommands> commands;
    std::unique_ptr<BackOffice> backOffice;
    LogRecorder recorder;              // the diagnostic log: where its lines go
    QStringList& lines = recorder.lines;  // every diagnostic line so far
};

}  // namespace pellindrow::test
