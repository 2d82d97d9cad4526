#pragma once
// A reader application object wired to a loopback back office, a temporary home
// folder, stand-in system commands and a manual clock.

#include "app/App.h"
#include "base/Clock.h"
#include "tests/support/CoreFixture.h"
#include "tests/support/FixtureServer.h"
#include "tests/support/StandInCommands.h"

#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace pellindrow::test {

struct ReaderFixture {
    ReaderFixture()
    {
        Clock::install(&clock);
        app = std::make_unique<App>(testConfig(home, server));
    }
    ~ReaderFixture()
    {
        app.reset();
        Clock::install(nullptr);
    }

    QTemporaryDir home;
    FixtureServer server;
    StandInCommands commands;
    ManualClock clock;
    std::unique_ptr<App> app;
};

}  // namespace pellindrow::test
