// The sudo command lines the reader runs are the ones its installed sudo rules allow:
// every operation that uses sudo runs here against stand-in commands, and the lines
// sudo was given must be exactly packaging/reader/sudo-commands.txt, which the package
// check then tries one by one against the installed rules (tests/packaging).

#include "tests/support/CoreFixture.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace pellindrow;
using namespace pellindrow::test;

namespace {

QStringList sudoLinesRun(CoreFixture& f)
{
    f.commands->ResetNetwork();
    f.clock.advance(10000);  // the network comes back up
    f.commands->SudoReboot();
    f.commands->KillPythonAPA102Scripts();
    // An old LED autostart entry: removed, then a reboot.
    const QString entry = f.app->file.ledAutostartEntry();
    QDir().mkpath(QFileInfo(entry).path());
    QFile(entry).open(QIODevice::WriteOnly);
    f.commands->SudoRemove();

    QStringList lines;
    for (QString call : f.standIns.calls()) {
        if (!call.startsWith(QLatin1String("sudo ")))
            continue;
        call.replace(f.home.path(), QStringLiteral("@HOME@"));
        // echo is allowed with any words: the banners and the date all read as one.
        if (call.startsWith(QLatin1String("sudo echo ")))
            call = QStringLiteral("sudo echo TEXT");
        if (!lines.contains(call))
            lines.append(call);
    }
    lines.sort();
    return lines;
}

}  // namespace

TEST(SudoCommandsTest, readerRunsExactlyTheSudoLinesItsRulesAreCheckedFor)
{
    CoreFixture f;
    const QStringList run = sudoLinesRun(f);
    ASSERT_FALSE(run.isEmpty());

    QFile listFile(qEnvironmentVariable("PELLINDROW_SOURCE_DIR") + QStringLiteral("/packaging/reader/sudo-commands.txt"));
    ASSERT_TRUE(listFile.open(QIODevice::ReadOnly)) << listFile.fileName().toStdString();
    QStringList listed = QString::fromUtf8(listFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    listed.sort();
    EXPECT_EQ(run.join(QLatin1Char('\n')).toStdString(), listed.join(QLatin1Char('\n')).toStdString())
        << "a sudo command changed: update packaging/reader/sudo-commands.txt and sudoers.in together";
}
