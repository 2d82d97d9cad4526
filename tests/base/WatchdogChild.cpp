// A reader's main loop with its service watchdog, for the watchdog test. Reads
// commands from standard input on the main loop: "hang" blocks the loop until the
// next line arrives (a hung reader), "handover" announces the hand-over to an update's
// installer, end of input quits.

#include "base/ServiceNotify.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <string>

#include <unistd.h>

namespace {

bool readLine(std::string& line)
{
    line.clear();
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    pellindrow::ServiceWatchdog watchdog;
    watchdog.start();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
        std::string line;
        if (!readLine(line)) {
            QCoreApplication::quit();
            return;
        }
        if (line == "handover")
            pellindrow::ServiceWatchdog::announceHandOver();
        if (line == "hang" && !readLine(line))  // the loop stands still until the next line
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}
