// The reader's own executable copied into a temporary program folder (with a space and
// an apostrophe in its path), updated from an archive that nginx serves behind basic
// authentication and redirects: downloaded, checked, unpacked, handed to the installer
// script through nohup, and started again with the update arguments. The programs the
// script starts are given --version, so they report and end at once.

#include "tests/update/Nginx.h"
#include "update/UpdateFlow.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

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

struct EndToEnd : testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
        program = root.filePath(QStringLiteral("Tom's games/Pellindrow"));
        reader = read(readerBinary());
        ASSERT_FALSE(reader.isEmpty());
        write(program + "/pellindrow", reader, true);
        write(program + "/assets/attract.png", "old picture");
        write(logger, "#!/bin/bash\necho \"${@: -1}\" >> \"$(dirname \"$0\")/steps.txt\"\n", true);
        tools.logger = logger;
        tools.scriptOutput = root.filePath(QStringLiteral("output.txt"));
    }

    // Zips `files` ("name=content"; "pellindrow" gets the reader's binary) under a
    // Pellindrow folder and serves it behind basic authentication.
    QString serve(const QStringList& files)
    {
        QTemporaryDir scratch;
        for (const QString& f : files) {
            const QStringList p = f.split(QLatin1Char('='));
            write(scratch.filePath(QStringLiteral("Pellindrow/") + p[0]), p[0] == "pellindrow" ? reader : p.value(1).toUtf8(),
                  p[0] == "pellindrow");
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
    // does; returns the script's output once a program it started has reported.
    QString install(const QString& url)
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
        initiater->AppArguments = {QStringLiteral("--version")};
        initiater->Armed = true;
        initiater.reset();  // the program's end: the script starts
        const QString output = tools.scriptOutput;
        EXPECT_TRUE(QTest::qWaitFor([&] { return read(output).contains("pellindrow 2.1"); }, 60000))
            << read(output).toStdString() << read(root.filePath(QStringLiteral("steps.txt"))).toStdString();
        // The script's last step runs after the program it started.
        (void)QTest::qWaitFor([&] { return read(root.filePath(QStringLiteral("steps.txt"))).contains("Removing temp folder"); }, 20000);
        return QString::fromUtf8(read(output));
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

TEST_F(EndToEnd, theNewProgramIsInstalledAndStartedWithTheOldVersion)
{
    const QString output = install(serve({QStringLiteral("pellindrow"), QStringLiteral("assets/attract.png=new picture"),
                                          QStringLiteral("NEWS.txt=1.0.1")}));
    EXPECT_TRUE(output.contains(QStringLiteral("pellindrow: update: updated from 1.0_32-bit"))) << output.toStdString();
    EXPECT_EQ(read(program + "/assets/attract.png"), "new picture");
    EXPECT_EQ(read(program + "/NEWS.txt"), "1.0.1");
    EXPECT_EQ(read(program + "/pellindrow"), reader);
    EXPECT_TRUE(backups().isEmpty());
}

TEST_F(EndToEnd, aCopyThatFailsPartWayRestoresTheOldProgram)
{
    // A file where the old program has a folder that is not empty: it cannot be replaced.
    const QString output = install(serve({QStringLiteral("pellindrow"), QStringLiteral("assets=not a folder"),
                                          QStringLiteral("NEWS.txt=1.0.1")}));
    EXPECT_TRUE(output.contains(QStringLiteral("pellindrow: update: update failed, old version restored")))
        << output.toStdString();
    EXPECT_EQ(read(program + "/assets/attract.png"), "old picture");
    EXPECT_EQ(read(program + "/pellindrow"), reader);
    // The failed install leaves its backup; the old program, started by the script,
    // puts it back once more at its start and removes it.
    EXPECT_TRUE(output.contains(QStringLiteral("was undone from the backup"))) << output.toStdString();
    EXPECT_TRUE(backups().isEmpty());
}

TEST_F(EndToEnd, theReaderPutsBackAnInterruptedInstallBeforeAnythingElse)
{
    // Cut off while copying the new files: the backup is complete and marked.
    const QString backup = program + "/pellindrow-20261213120000";
    write(backup + "/pellindrow", reader, true);
    write(backup + "/assets/attract.png", "old picture");
    write(backup + "/" + kBackupCompleteMark, "");
    write(program + "/assets/attract.png", "half new");
    QProcess start;
    start.start(program + "/pellindrow", {QStringLiteral("--update-fail"), QStringLiteral("--version")});
    ASSERT_TRUE(start.waitForFinished(60000));
    const QString err = QString::fromUtf8(start.readAllStandardError());
    EXPECT_EQ(start.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("pellindrow: update: an interrupted install was undone from the backup pellindrow-20261213120000")))
        << err.toStdString();
    // The restored program was started again with the same arguments.
    EXPECT_TRUE(err.contains(QStringLiteral("pellindrow: update: update failed, old version restored")));
    EXPECT_EQ(read(program + "/assets/attract.png"), "old picture");
    EXPECT_FALSE(QFileInfo::exists(backup));
    EXPECT_TRUE(QString::fromUtf8(start.readAllStandardOutput()).contains(QStringLiteral("pellindrow 2.1")));
}
