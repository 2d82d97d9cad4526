// The reader's executable as a technician starts it: a settings file it cannot use
// stops it with a clear word and a non-zero exit instead of running on the defaults,
// and "outbox list / settle" work on a reader's store without opening a window.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ReaderExit {
    int exitCode = -1;
    QString out;
    QString err;
};

ReaderExit runReader(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(PELLINDROW_EXECUTABLE), args);
    ReaderExit r;
    if (!p.waitForStarted(20000))
        return r;
    p.closeWriteChannel();
    // A reader that wrongly starts would run on; it is stopped at the bound.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(20000);
        r.err = QStringLiteral("still running");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

}  // namespace

TEST(CommandLineTest, settingsFileThatCannotBeUsedStopsTheReader)
{
    QTemporaryDir dir;
    QByteArray noise;
    for (int i = 0; i < 2048; ++i)
        noise.append(static_cast<char>((i * 7919 + 13) % 256));
    const struct {
        const char* name;
        QString file;
        const char* says;
    } cases[] = {
        {"missing", dir.filePath("typo.ini"), "does not exist"},
        {"random bytes", writeFile(dir, "noise.ini", noise), "not a settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QStringList& extra : {QStringList(), QStringList{"outbox", "list"}}) {
            const ReaderExit r = runReader(QStringList{QStringLiteral("--config"), c.file} + extra);
            EXPECT_NE(r.exitCode, 0) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(c.file)) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        }
    }
}

TEST(CommandLineTest, outboxCommandsRunWithoutAWindow)
{
    QTemporaryDir dir;
    const QString ini = writeFile(dir, "reader.ini", ("home=" + dir.path() + "\n").toUtf8());
    const ReaderExit none = runReader({"--config", ini, "outbox", "list"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains("no outbox")) << none.err.toStdString();
    const ReaderExit wrong = runReader({"--config", ini, "outbox", "settle", "1", "perhaps"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(wrong.err.contains("usage")) << wrong.err.toStdString();
    const ReaderExit noConfig = runReader({"outbox", "list"});
    EXPECT_EQ(noConfig.exitCode, 2);
}
