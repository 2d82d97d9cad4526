// A program folder (with a space and an apostrophe in its path) holding the stand-in
// reader (the reader's start-up and confirmation without its windows), updated from an
// archive that nginx serves behind basic authentication and redirects: downloaded,
// checked, unpacked, handed to the installer script through nohup, started with the
// update arguments and confirmed, or rolled back. And the reader's own executable
// putting back an interrupted install before anything else.

#include "tests/update/Nginx.h"
#include "update/UpdateFlow.h"
#include "update/UpdateInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace pellindrow;
using namespace pellindrow::Updater;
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

QString readerBinary()
{
    return qEnvironmentVariable("PELLINDROW_BUILD_DIR") + QStringLiteral("/bin/pellindrow");
}

// The stand-in reader, marked with its version.
QByteArray standin(const char* version)
{
    return read(qEnvironmentVariable("PELLINDROW_BUILD_DIR") + QStringLiteral("/bin/update_standin_reader")) +
           "\nPELLINDROW-STANDIN " + version + " confirm\n";
}

struct EndToEnd : testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
        program = root.filePath(QStringLiteral("Tom's games/Pellindrow"));
        reader = standin("1.0");
        ASSERT_GT(reader.size(), 1000);
        write(program + "/pellindrow", reader, true);
        write(program + "/assets/attract.png", "old picture");
        write(logger, "#!/bin/bash\necho \"${@: -1}\" >> \"$(dirname \"$0\")/steps.txt\"\n", true);
        tools.logger = logger;
        tools.scriptOutput = root.filePath(QStringLiteral("output.txt"));
        tools.workFolder = root.filePath(QStringLiteral("home/Pellindrow/update"));
    }

    // Zips `files` ("name=content"; "pellindrow" gets the stand-in reader 2.0) under a
    // Pellindrow folder and serves it behind basic authentication.
    QString serve(const QStringList& files)
    {
        QTemporaryDir scratch;
        for (const QString& f : files) {
            const QStringList p = f.split(QLatin1Char('='));
            write(scratch.filePath(QStringLiteral("Pellindrow/") + p[0]),
                  p[0] == "pellindrow" ? standin("2.0") : p.value(1).toUtf8(), p[0] == "pellindrow");
        }
        QProcess zip;
        zip.setWorkingDirectory(scratch.path());
        zip.start(QStringLiteral("zip"), {QStringLiteral("-qry"), scratch.filePath(QStringLiteral("u.zip")), QStringLiteral("Pellindrow")});
        zip.waitForFinished(60000);
        archive = read(scratch.filePath(QStringLiteral("u.zip")));
        nginx.put(QStringLiteral("private/Pellindrow-1.0.1.zip"), archive);
        return QStringLiteral("http://updater:s3cret%20pass@127.0.0.1:%1/chain3/private/Pellindrow-1.0.1.zip").arg(nginx.port());
    }

    // Downloads, checks and unpacks the build, then hands it over as the quitting reader
    // does; returns the script's output once it has ended and the program it started
    // has recorded `started`.
    QString install(const QString& url, const QString& started)
    {
        BinaryInformation build;
        build.URL = url;
        build.Hash = QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Md5).toHex());
        build.SHA256 = QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());
        build.ExecutableName = QStringLiteral("pellindrow");
        std::shared_ptr<UpdateInitiater> initiater;
        UpdateFlow flow(tools);
        QObject::connect(&flow, &UpdateFlow::ReadyToInstall, [&](std::shared_ptr<UpdateInitiater> i) { initiater = i; });
        QString failed;
        QObject::connect(&flow, &UpdateFlow::Failed, [&](const QString& m) { failed = m; });
        flow.Start(UpdateInformation{}, build);
        EXPECT_TRUE(QTest::qWaitFor([&] { return initiater || !failed.isEmpty(); }, 60000));
        EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
        if (!initiater)
            return {};
        initiater->AppExecutable = program + "/pellindrow";
        initiater->AppArguments = {QStringLiteral("--config"), QStringLiteral("reader.ini")};
        initiater->Armed = true;
        initiater.reset();  // the program's end: the script starts
        const QString record = root.filePath(QStringLiteral("Tom's games/launched"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QString::fromUtf8(read(record)).contains(started); }, 60000))
            << read(record).toStdString() << read(tools.scriptOutput).toStdString()
            << read(root.filePath(QStringLiteral("steps.txt"))).toStdString();
        (void)QTest::qWaitFor([&] { return read(root.filePath(QStringLiteral("steps.txt"))).contains("Removing temp folder"); }, 20000);
        // Until the program that was started has ended (it holds the folder's lock).
        QProcess flock;
        flock.start(QStringLiteral("flock"), {program + QStringLiteral("/.pellindrow.lock"), QStringLiteral("true")});
        flock.waitForFinished(60000);
        return QString::fromUtf8(read(tools.scriptOutput));
    }

    QStringList backups() const
    {
        return QDir(program).entryList({QStringLiteral("pellindrow-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    Nginx nginx;
    QTemporaryDir root;
    QString program, logger = root.filePath(QStringLiteral("logger"));
    QByteArray reader, archive;
    InstallTools tools;
};

}  // namespace

TEST_F(EndToEnd, theNewProgramIsInstalledStartedAndConfirmed)
{
    const QString output = install(serve({QStringLiteral("pellindrow"), QStringLiteral("assets/attract.png=new picture"),
                                          QStringLiteral("NEWS.txt=9.0.1")}),
                                   QStringLiteral("2.0 confirm (updated from ") + Updater::AppVersionString() +
                                       QStringLiteral("_32-bit) --config reader.ini"));
    EXPECT_TRUE(output.contains(QStringLiteral("pellindrow: update: version"))) << output.toStdString();
    EXPECT_EQ(read(program + "/assets/attract.png"), "new picture");
    EXPECT_EQ(read(program + "/NEWS.txt"), "9.0.1");
    EXPECT_EQ(read(program + "/pellindrow"), standin("2.0"));
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_TRUE(read(root.filePath(QStringLiteral("steps.txt"))).contains("The new app confirmed; the backup is gone"));
    // Nothing of the download stays in the reader's folder.
    EXPECT_TRUE(QDir(tools.workFolder).isEmpty()) << QDir(tools.workFolder).entryList().join(' ').toStdString();
}

TEST_F(EndToEnd, aCopyThatFailsPartWayRestoresTheOldProgram)
{
    // A file where the old program has a folder that is not empty: it cannot be replaced.
    const QString output = install(serve({QStringLiteral("pellindrow"), QStringLiteral("assets=not a folder"),
                                          QStringLiteral("NEWS.txt=9.0.1")}),
                                   QStringLiteral("1.0 confirm (update failed, old version restored) --config reader.ini"));
    EXPECT_EQ(read(program + "/assets/attract.png"), "old picture");
    EXPECT_EQ(read(program + "/pellindrow"), reader);
    EXPECT_FALSE(QFileInfo::exists(program + "/NEWS.txt"));  // what the new version added goes too
    EXPECT_TRUE(output.contains(QStringLiteral("the old version was put back from the backup"))) << output.toStdString();
    EXPECT_TRUE(backups().isEmpty());
}

TEST_F(EndToEnd, theReaderPutsBackAnInterruptedInstallBeforeAnythingElse)
{
    // The reader's own executable, cut off while the new files were copied in: the
    // backup is complete and marked.
    const QByteArray real = read(readerBinary());
    ASSERT_FALSE(real.isEmpty());
    write(program + "/pellindrow", real, true);
    const QString backup = program + "/pellindrow-20261213120000";
    write(backup + "/pellindrow", real, true);
    write(backup + "/assets/attract.png", "old picture");
    write(backup + "/" + kBackupCompleteMark, "");
    write(program + "/assets/attract.png", "half new");
    // Started as the service starts it; the settings file is missing, so once the
    // start-up has put the old program back and started it, it ends at once.
    QProcess start;
    start.start(program + "/pellindrow", {QStringLiteral("--config"), root.filePath(QStringLiteral("missing.ini"))});
    ASSERT_TRUE(start.waitForFinished(60000));
    const QString err = QString::fromUtf8(start.readAllStandardError());
    EXPECT_EQ(start.exitCode(), 2) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("pellindrow: update: the old version was put back from the backup pellindrow-20261213120000")))
        << err.toStdString();
    // The restored program was started again, told that the update failed.
    EXPECT_TRUE(err.contains(QStringLiteral("pellindrow: update: update failed, old version restored")));
    EXPECT_TRUE(err.contains(QStringLiteral("missing.ini does not exist")));
    EXPECT_EQ(read(program + "/assets/attract.png"), "old picture");
    EXPECT_EQ(read(program + "/pellindrow"), real);
    EXPECT_FALSE(QFileInfo::exists(backup));
}
