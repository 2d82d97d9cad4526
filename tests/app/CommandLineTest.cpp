// The reader's executable as a technician starts it: a settings file it cannot use
// stops it with a clear word and a non-zero exit instead of running on the defaults,
// and the commands that show no window (--help, --version, "outbox list / settle")
// work with no display at all, as a technician runs them over SSH.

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

// `headless`: as over SSH on a board, with no display and no platform chosen.
ReaderExit runReader(const QStringList& args, bool headless = false)
{
    QProcess p;
    if (headless) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        p.setProcessEnvironment(env);
    }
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

TEST(CommandLineTest, commandsThatShowNoWindowWorkWithoutADisplay)
{
    QTemporaryDir dir;
    const QString ini = writeFile(dir, "reader.ini", ("home=" + dir.path() + "\n").toUtf8());
    const struct {
        QStringList args;
        int exitCode;
        const char* stdoutHas;
        const char* stderrHas;
    } cases[] = {
        {{"--version"}, 0, "pellindrow " PELLINDROW_VERSION, ""},
        {{"-v"}, 0, "pellindrow " PELLINDROW_VERSION, ""},
        {{"--help"}, 0, "outbox settle ID delivered|resend", ""},
        {{"-h"}, 0, "--config <FILE>", ""},
        {{"--config", ini, "--version"}, 0, PELLINDROW_VERSION, ""},
        {{"--config", ini, "outbox", "list"}, 1, "", "no outbox"},
        {{"outbox", "list"}, 2, "", "needs --config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ReaderExit r = runReader(c.args, true);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QLatin1String(c.stdoutHas))) << r.out.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.stderrHas))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QLatin1String("display"))) << r.err.toStdString();
    }
}
