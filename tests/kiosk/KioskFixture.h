#pragma once
// Shared pieces of the kiosk tests: a manual clock installed for the test's life and a
// machine model wired straight to the reader's line.

#include "base/Clock.h"
#include "KioskMachine.h"
#include "MachineLine.h"

#include <QByteArray>

namespace pellindrow::test {

struct ManualClockScope {
    ManualClock clock;
    ManualClockScope() { Clock::install(&clock); }
    ~ManualClockScope() { Clock::install(nullptr); }
};

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

}  // namespace pellindrow::test
