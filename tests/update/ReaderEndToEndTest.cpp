// The whole reader updated as a technician meets it. Its executable is copied into a
// temporary program folder and runs on a virtual X display (Xvfb) against the
// reference back office. The administrator card is typed by the card reader (a
// keyboard: xdotool types it), "Update" is touched on the administrator menu
// (xdotool clicks it), and nobody touches the update window. nginx serves the signed
// document and the archive. The reader installs by itself and quits; the installer
// script replaces it and starts the new program, which runs as the full reader and
// reports the update in its own diagnostic log. A copy that fails part way leaves the
// old program, started again with "--update-fail".

#include "tests/update/Nginx.h"
#include "tests/update/OpensslTool.h"
#include "simulators/game/SimGame.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <signal.h>

using pellindrow::test::Nginx;

namespace {

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

QString buildDir()
{
    return qEnvironmentVariable("PELLINDROW_BUILD_DIR");
}

// A program run to its end; its standard output.
QByteArray run(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// Every process whose command line mentions `text` (the test's own folder): what the
// reader, the script and the programs it started left running.
QList<pid_t> processesMentioning(const QString& text)
{
    QList<pid_t> found;
    const QByteArray needle = QFile::encodeName(text);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || pid == getpid())
            continue;
        if (read(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(needle))
            found << pid;
    }
    return found;
}

// A line of the reader's diagnostic log (time stamp, "pellindrow: ", the message),
// as opposed to the bare line it writes on standard error before it has a log.
QRegularExpression diagnosticLine(const QString& message)
{
    return QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} pellindrow: ") +
                                  QRegularExpression::escape(message) + QStringLiteral("$"),
                              QRegularExpression::MultilineOption);
}

struct ReaderEndToEnd : testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
        startDisplay();
        ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start: " << xvfb.readAllStandardError().toStdString();
        startBackOffice();
        ASSERT_FALSE(backOfficeAddress.isEmpty()) << backOffice.readAllStandardError().toStdString();

        program = root.filePath(QStringLiteral("Tom's games/Pellindrow"));
        reader = read(buildDir() + QStringLiteral("/bin/pellindrow"));
        ASSERT_FALSE(reader.isEmpty());
        write(program + "/pellindrow", reader, true);
        write(program + "/assets/attract.png", "old picture");

        key = pellindrow::test::makeKey(root.path(), 2048, 3);
        writeSettings();
        writeStandIns();
    }

    void TearDown() override
    {
        if (readerProcess.state() != QProcess::NotRunning) {
            readerProcess.kill();
            readerProcess.waitForFinished(10000);
        }
        // The programs the installer started run detached; they and their LED scripts
        // are found by the test's folder in their command lines.
        for (int round = 0; round < 3; ++round) {
            const QList<pid_t> left = processesMentioning(root.path());
            if (left.isEmpty())
                break;
            for (pid_t pid : left)
                kill(pid, SIGKILL);
            QTest::qWait(200);
        }
        for (QProcess* p : {&backOffice, &xvfb}) {
            p->kill();
            p->waitForFinished(10000);
        }
    }

    void startDisplay()
    {
        // Xvfb picks a free display itself and writes its number on standard output.
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                                            QStringLiteral("tcp")});
        if (!xvfb.waitForStarted(10000))
            return;
        (void)QTest::qWaitFor([&] { return xvfb.canReadLine() || xvfb.state() == QProcess::NotRunning; }, 30000);
        const QByteArray line = xvfb.readLine().trimmed();
        if (!line.isEmpty())
            display = QStringLiteral(":") + QString::fromLatin1(line);
    }

    void startBackOffice()
    {
        const QString bo = buildDir() + QStringLiteral("/bin/pellindrow-backoffice");
        const QString db = root.filePath(QStringLiteral("backoffice.db"));
        const QJsonObject seed{
            {"devices", QJsonArray{QJsonObject{
                            {"code", "E2E-READER"}, {"device_id", "21"}, {"location_id", "1"}, {"description", "Update Test Game"},
                            {"price1_1", "1.00"}, {"price2_1", "1.00"}, {"price3_1", "1.00"}, {"price4_1", "1.00"},
                            {"ticketspeed", "4"}, {"lockout_seconds", "0"}, {"gameclassification", "1"}, {"coinpulses", "1"},
                            {"coinspeed", "50"}, {"coinreverse", "0"}, {"freeplay", "0"}, {"screenorientation", "Normal"},
                            {"randompayout", "0"}, {"swipemultiplier", "0"}, {"outoforder", "0"}, {"activeblinkcolorclass", ""},
                            {"swipetocollect", "0"}, {"eachticketworth", "1"}, {"pricecode", "11"}}}},
            {"cards", QJsonArray{}},
            {"staff", QJsonArray{QJsonObject{{"card", "ADMIN001"}, {"staff_id", "1"},
                                             {"access", QJsonObject{{"*", QJsonArray{"1", "2"}}}}}}},
            {"status", QJsonObject{{"21", QJsonObject{{"freeplay", "0"}, {"outoforder", "0"}, {"activeblinkcolorclass", ""}}}}},
        };
        write(root.filePath(QStringLiteral("seed.json")), QJsonDocument(seed).toJson());
        run(bo, {QStringLiteral("admin"), QStringLiteral("--db"), db, QStringLiteral("import"), root.filePath(QStringLiteral("seed.json"))});
        deviceSecret = QString::fromLatin1(
            run(bo, {QStringLiteral("admin"), QStringLiteral("--db"), db, QStringLiteral("device"), QStringLiteral("secret"),
                     QStringLiteral("E2E-READER")})
                .trimmed());
        backOffice.start(bo, {QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
        if (!backOffice.waitForStarted(10000))
            return;
        (void)QTest::qWaitFor([&] { return backOffice.canReadLine() || backOffice.state() == QProcess::NotRunning; }, 30000);
        backOfficeAddress = QString::fromLatin1(backOffice.readLine().trimmed());
    }

    void writeSettings()
    {
        installerLog = root.filePath(QStringLiteral("installer.log"));
        QDir(root.path()).mkpath(QStringLiteral("home/Pellindrow"));
        QDir(root.path()).mkpath(QStringLiteral("tmp"));
        settings = root.filePath(QStringLiteral("reader.ini"));
        write(settings, QStringLiteral("home=%1\n"
                                       "debug=true\n"
                                       "[backoffice]\naddress=%2\ndevice_secret=%3\n"
                                       "[device]\ncode=E2E-READER\n"
                                       "[network]\nprobe_url=http://%2/QEL/\nping_address=127.0.0.1\nping_host=localhost\n"
                                       "[gpio]\nlibrary=%7\n"
                                       "[update]\nurl=%4\npublic_key=%5\ninstaller_log=%6\n")
                            .arg(root.filePath(QStringLiteral("home")), backOfficeAddress, deviceSecret,
                                 nginx.base() + QStringLiteral("/QEL/PellindrowUpdates/UpdateInformation.html"),
                                 pellindrow::test::publicKeyHex(key), installerLog, pellindrow::sim::SimGame::path())
                            .toUtf8());
    }

    // The commands a board runs with sudo (network, reboot) do nothing here.
    void writeStandIns()
    {
        standIns = root.filePath(QStringLiteral("bin"));
        for (const char* name : {"sudo", "dhcpcd", "reboot", "ifconfig", "ping"})
            write(standIns + QLatin1Char('/') + QLatin1String(name), "#!/bin/sh\nexit 0\n", true);
    }

    // Zips the reader's binary and `files` ("name=content") under a Pellindrow folder,
    // and publishes it as version 9.0.1 in a document signed with the openssl command.
    void publish(const QStringList& files)
    {
        QTemporaryDir scratch;
        write(scratch.filePath(QStringLiteral("Pellindrow/pellindrow")), reader, true);
        for (const QString& f : files) {
            const QStringList p = f.split(QLatin1Char('='));
            write(scratch.filePath(QStringLiteral("Pellindrow/") + p[0]), p.value(1).toUtf8());
        }
        QProcess zip;
        zip.setWorkingDirectory(scratch.path());
        zip.start(QStringLiteral("zip"), {QStringLiteral("-qry"), scratch.filePath(QStringLiteral("u.zip")), QStringLiteral("Pellindrow")});
        zip.waitForFinished(60000);
        const QByteArray archive = read(scratch.filePath(QStringLiteral("u.zip")));
        ASSERT_FALSE(archive.isEmpty());
        nginx.put(QStringLiteral("private/Pellindrow-1.0.1.zip"), archive);
        const QJsonObject build{
            {"URL", QStringLiteral("http://updater:s3cret%20pass@127.0.0.1:%1/chain2/private/Pellindrow-1.0.1.zip").arg(nginx.port())},
            {"Hash", QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Md5).toHex())},
            {"SHA256", QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex())},
            {"ExecutableName", "pellindrow"}};
        const QJsonObject release{{"AppName", "Pellindrow"}, {"Version", "9.0.1"}, {"ReleaseNotes", "<p>Fixes</p>"},
                                  {"LinuxBinary", build}};
        nginx.put(QStringLiteral("QEL/PellindrowUpdates/UpdateInformation.html"),
                  pellindrow::test::signedDocument(key, QJsonDocument(QJsonArray{release}).toJson()));
    }

    QProcessEnvironment readerEnvironment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PATH"), standIns + QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin"));
        env.insert(QStringLiteral("TMPDIR"), root.filePath(QStringLiteral("tmp")));
        return env;
    }

    QByteArray xdotool(const QStringList& args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        return run(QStringLiteral("xdotool"), args, env);
    }

    QStringList visibleReaderWindows()
    {
        return QString::fromLatin1(xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                                            QStringLiteral("pellindrow")}))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    bool readerSaid(const QString& text)
    {
        readerErr += readerProcess.readAllStandardError();
        return readerErr.contains(text.toUtf8());
    }

    // Starts the old program, swipes the administrator card and touches "Update".
    void updateThroughTheMenu()
    {
        readerProcess.setProcessEnvironment(readerEnvironment());
        readerProcess.setWorkingDirectory(root.path());
        readerProcess.start(program + QStringLiteral("/pellindrow"), {QStringLiteral("--config"), settings});
        ASSERT_TRUE(readerProcess.waitForStarted(10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return readerSaid(QStringLiteral("Method ShowMain called")); }, 120000))
            << readerErr.toStdString();
        QStringList mainWindows;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !(mainWindows = visibleReaderWindows()).isEmpty(); }, 30000));

        // The card reader types into the focused window and ends with Return.
        xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), mainWindows.first()});
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), QStringLiteral("ADMIN001")});
        xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        // The main window goes, the administrator menu comes.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QStringList now = visibleReaderWindows();
                return !now.isEmpty() && !now.contains(mainWindows.first());
            },
            60000))
            << readerErr.toStdString();

        // The menu sits at the screen's top-left corner; "Update" is at 31,134, 77 by 39.
        xdotool({QStringLiteral("mousemove"), QStringLiteral("69"), QStringLiteral("153"), QStringLiteral("click"), QStringLiteral("1")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return readerSaid(QStringLiteral("update: check result 2")); }, 60000))
            << readerErr.toStdString();
        // Nobody touches the update window: it installs by itself and the reader quits.
        ASSERT_TRUE(QTest::qWaitFor([&] { return readerProcess.state() == QProcess::NotRunning; }, 180000))
            << readerErr.toStdString();
        readerSaid({});
        EXPECT_EQ(readerProcess.exitStatus(), QProcess::NormalExit) << readerErr.toStdString();
        EXPECT_EQ(readerProcess.exitCode(), 0) << readerErr.toStdString();
    }

    // Waits until the program the installer started has written `message` to its
    // diagnostic log and has gone on to show its main screen.
    bool startedProgramSaid(const QString& message)
    {
        const QRegularExpression line = diagnosticLine(message);
        return QTest::qWaitFor(
            [&] {
                const QString log = QString::fromUtf8(read(installerLog));
                const QRegularExpressionMatch m = line.match(log);
                return m.hasMatch() && log.indexOf(QLatin1String("Method ShowMain called"), m.capturedEnd()) >= 0;
            },
            180000);
    }

    QStringList backups() const
    {
        return QDir(program).entryList({QStringLiteral("pellindrow-*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    QTemporaryDir root;
    Nginx nginx;
    QProcess xvfb, backOffice, readerProcess;
    QString display, backOfficeAddress, deviceSecret, program, key, settings, installerLog, standIns;
    QByteArray reader, readerErr;
};

}  // namespace

TEST_F(ReaderEndToEnd, theAdministratorsUpdateInstallsAndStartsTheNewReader)
{
    publish({QStringLiteral("assets/attract.png=new picture"), QStringLiteral("NEWS.txt=9.0.1")});
    ASSERT_NO_FATAL_FAILURE(updateThroughTheMenu());
    EXPECT_TRUE(startedProgramSaid(QStringLiteral("update: updated from %1_32-bit").arg(QStringLiteral(PELLINDROW_VERSION))))
        << read(installerLog).toStdString();
    EXPECT_EQ(read(program + "/assets/attract.png"), "new picture");
    EXPECT_EQ(read(program + "/NEWS.txt"), "9.0.1");
    EXPECT_EQ(read(program + "/pellindrow"), reader);
    // The new reader's main window confirms the install: the old program's backup goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return backups().isEmpty(); }, 30000)) << backups().join(' ').toStdString();
    // The archive came through the redirects with the credentials asked for, not in the address.
    bool authenticated = false;
    for (const QString& request : nginx.requests())
        authenticated |= request.startsWith(QLatin1String("GET /private/Pellindrow-1.0.1.zip 200 Basic "));
    EXPECT_TRUE(authenticated) << nginx.requests().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(readerErr.contains("s3cret"));
    EXPECT_FALSE(read(installerLog).contains("s3cret"));
}

TEST_F(ReaderEndToEnd, aCopyThatFailsPartWayStartsTheOldReaderAgain)
{
    // A file where the old program has a folder that is not empty: it cannot be replaced.
    publish({QStringLiteral("assets=not a folder"), QStringLiteral("NEWS.txt=9.0.1")});
    ASSERT_NO_FATAL_FAILURE(updateThroughTheMenu());
    EXPECT_TRUE(startedProgramSaid(QStringLiteral("update: update failed, old version restored")))
        << read(installerLog).toStdString();
    EXPECT_EQ(read(program + "/assets/attract.png"), "old picture");
    EXPECT_EQ(read(program + "/pellindrow"), reader);
    EXPECT_TRUE(backups().isEmpty());
}
