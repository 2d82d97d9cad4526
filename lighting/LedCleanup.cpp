// The start-up clean-up of LED leftovers: effects still running from an earlier run
// of the reader, and the autostart entry of an older LED set-up.

#include "app/App.h"
#include "app/Clock.h"
#include "lighting/ShellText.h"

#include <QDir>
#include <QFileInfo>

namespace pellindrow {

void App::KillPythonAPA102Scripts()
{
    // Only the reader's own effects: the pattern is the installed script's full path
    // matched literally, not a bare word that any process's command line might hold.
    for (const char* script : {"rainbow.py", "yellow.py"}) {
        const QString path = QDir::cleanPath(config.ledScriptDir() + QLatin1Char('/') + QLatin1String(script));
        RunShell(QStringLiteral("sudo pkill -f ") + lighting::shellQuote(lighting::literalProcessPattern(path)));
    }
}

void App::SudoRemove()
{
    const QString entry = config.ledAutostartEntry();
    if (!QFileInfo::exists(entry))
        return;
    RunShell(QStringLiteral("sudo rm ") + lighting::shellQuote(entry));
    Clock::instance().sleepMs(1000);
    SudoReboot();
}

}  // namespace pellindrow
