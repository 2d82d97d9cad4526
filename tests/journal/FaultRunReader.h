#pragma once
// A reader process of the journal's fault run (see FaultRunReader.cpp).

#include <QString>
#include <QStringList>

#include <optional>

namespace pellindrow::test {

// Exit status of a reader that asked to be started again (a read on the not-connected
// screen restarts the reader).
inline constexpr int kRestartExit = 3;
// The records' time-out in the run, in seconds (the reader's own is 30).
inline constexpr int kRecordTimeoutSeconds = 2;

struct ReaderArgs {
    QString home;         // the reader's home: its store and its files
    QString office;       // host:port of the back office (the fault proxy)
    QString code;         // device code and its secret, for the device proof
    QString secret;
    QString pageFile;     // the shared page (ReaderPage.h)
    double scale = 20;    // the reader's clock runs this much faster than the wall clock
    unsigned seed = 1;
    bool collect = false; // a ticket game in swipe-to-collect mode
    bool faults = true;   // the store fails now and then
    QString kioskDevice;  // a kiosk reader: the Elaut machine's serial line

    // The reader's command line after the program's path ("--reader" first), and back.
    QStringList toArguments() const;
    static std::optional<ReaderArgs> fromArguments(const QStringList& args);
};

// Runs the reader until it is stopped; its exit status.
int runReader(const ReaderArgs& args);

}  // namespace pellindrow::test
