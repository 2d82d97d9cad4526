// Digests, archive checks, unpacking, the installer script run for real against a
// temporary program folder (with a stand-in logger that can kill it at any line), and
// the start-up restore of an interrupted install.

#include "update/Install.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

using namespace pellindrow::Updater;

namespace {

void writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Relative path -> content of every file below `folder` ("->target" for links).
std::map<QString, QByteArray> snapshot(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        files[QDir(folder).relativeFilePath(path)] =
            info.isSymLink() ? "->" + info.symLinkTarget().toUtf8() : readFile(path);
    }
    return files;
}

// Builds a zip with Python's zipfile: entries "name=content", "name@target" (a link),
// "name@@target" (a deflated link).
QString makeZip(const QString& path, const QStringList& entries)
{
    QString script = QStringLiteral("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n");
    for (const QString& e : entries) {
        if (e.contains(QLatin1Char('@'))) {
            const bool deflate = e.contains(QLatin1String("@@"));
            const QStringList p = e.split(deflate ? QStringLiteral("@@") : QStringLiteral("@"));
            script += QStringLiteral("i = zipfile.ZipInfo(%1); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
                                     "i.compress_type = %3\nz.writestr(i, %2)\n")
                          .arg(QStringLiteral("'") + p[0] + "'", QStringLiteral("'") + p[1] + "'",
                               deflate ? QStringLiteral("zipfile.ZIP_DEFLATED") : QStringLiteral("zipfile.ZIP_STORED"));
        } else {
            const QStringList p = e.split(QLatin1Char('='));
            script += QStringLiteral("z.writestr('%1', '%2', zipfile.ZIP_DEFLATED)\n").arg(p[0], p.value(1));
        }
    }
    script += QStringLiteral("z.close()\n");
    QProcess py;
    py.start(QStringLiteral("python3"), {QStringLiteral("-c"), script, path});
    py.waitForFinished(30000);
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    return path;
}

}  // namespace

TEST(Digests, md5AlwaysAndSha256WhenGiven)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.zip"));
    writeFile(file, "abc");
    const QString md5 = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    const QString sha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOfFile(file), md5);
    EXPECT_EQ(Sha256OfFile(file), sha);
    EXPECT_TRUE(HashOfFile(dir.filePath(QStringLiteral("missing"))).isEmpty());

    const struct {
        const char* name;
        QString hash, sha256;
        bool ok;
    } cases[] = {
        {"md5 only", md5, {}, true},
        {"md5 upper case", md5.toUpper(), {}, true},
        {"both right", md5, sha.toUpper(), true},
        {"md5 wrong", QStringLiteral("00") + md5.mid(2), {}, false},
        {"sha256 wrong", md5, QStringLiteral("00") + sha.mid(2), false},
        {"md5 empty", {}, sha, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryInformation b;
        b.Hash = c.hash;
        b.SHA256 = c.sha256;
        EXPECT_EQ(DigestsMatch(file, b), c.ok);
    }
}

TEST(Archives, entriesThatWouldLandOutsideAreRefused)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QStringList entries;
        bool accepted;
    } cases[] = {
        {"plain program", {"Pellindrow/pellindrow=x", "Pellindrow/lib/a.so=y"}, true},
        {"link inside", {"Pellindrow/lib/a.so=y", "Pellindrow/lib/current@a.so", "Pellindrow/up@lib/../lib"}, true},
        {"absolute path", {"Pellindrow/a=x", "/etc/evil=x"}, false},
        {"dot-dot", {"../evil=x"}, false},
        {"dot-dot inside the name", {"Pellindrow/../../evil=x"}, false},
        {"absolute link", {"Pellindrow/etc@/etc"}, false},
        {"link climbing out", {"Pellindrow/lib/out@../../../x"}, false},
        {"deflated link climbing out", {"Pellindrow/out@@../../x"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString zip = makeZip(dir.filePath(QStringLiteral("%1.zip").arg(n++)), c.entries);
        EXPECT_EQ(ArchiveProblem(zip).isEmpty(), c.accepted) << ArchiveProblem(zip).toStdString();
    }
    writeFile(dir.filePath(QStringLiteral("not.zip")), "PK but not really");
    EXPECT_FALSE(ArchiveProblem(dir.filePath(QStringLiteral("not.zip"))).isEmpty());
}

TEST(Archives, unpacksAGoodArchiveAndNeverARefusedOne)
{
    QTemporaryDir dir;
    const QString good = makeZip(dir.filePath(QStringLiteral("good.zip")), {"Pellindrow/pellindrow=new", "_MACOSX/x=y"});
    ZipShell shell;
    QSignalSpy done(&shell, &ZipShell::DecompressCompleted);
    QSignalSpy failed(&shell, &ZipShell::Error);
    shell.Decompress(good, dir.filePath(QStringLiteral("decompressed")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("decompressed/Pellindrow/pellindrow"))), "new");
    EXPECT_EQ(FirstReleaseItem(dir.filePath(QStringLiteral("decompressed"))), dir.filePath(QStringLiteral("decompressed/Pellindrow")));

    const QString bad = makeZip(dir.filePath(QStringLiteral("bad.zip")), {"Pellindrow/a=x", "../escaped=x"});
    shell.Decompress(bad, dir.filePath(QStringLiteral("bad")));
    ASSERT_TRUE(failed.wait(20000));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("bad/Pellindrow/a"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escaped"))));

    // Only "_" and "." items: nothing to install.
    makeZip(dir.filePath(QStringLiteral("hidden.zip")), {"_MACOSX/x=y", ".hidden/y=z"});
    shell.Decompress(dir.filePath(QStringLiteral("hidden.zip")), dir.filePath(QStringLiteral("hidden")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_TRUE(FirstReleaseItem(dir.filePath(QStringLiteral("hidden"))).isEmpty());
}

// ---------------------------------------------------------------- the script

namespace {

// A program folder with an old program, an unpacked new one, and a stand-in logger.
struct ScriptFixture {
    ScriptFixture()
    {
        // A folder name with a space and an apostrophe: every value must be quoted.
        program = root.filePath(QStringLiteral("Tom's games/Pellindrow"));
        fresh = root.filePath(QStringLiteral("new build/Pellindrow"));
        const QByteArray exe = "#!/bin/bash\necho \"$0 $*\" > \"$(dirname \"$0\")/../launched\"\n";
        writeFile(program + "/pellindrow", "#old\n" + exe, true);
        writeFile(program + "/data/old.txt", "old data");
        writeFile(program + "/data/shared.txt", "old shared");
        writeFile(program + "/settings.ini", "local settings");
        writeFile(fresh + "/pellindrow", "#new\n" + exe, true);
        writeFile(fresh + "/data/shared.txt", "new shared");
        writeFile(fresh + "/lib.so", "new lib");
        writeFile(fresh + "/.DS_Store", "junk");
        writeFile(logger, "#!/bin/bash\n"
                          "echo \"${@: -1}\" >> \"$STANDIN_LOG\"\n"
                          "if [ -n \"$KILL_AT\" ] && [ \"$(wc -l < \"$STANDIN_LOG\")\" -eq \"$KILL_AT\" ]; then kill -9 $PPID; fi\n",
                  true);
        scriptFolder = root.filePath(QStringLiteral("script dir"));
        QDir().mkpath(scriptFolder);
    }

    QString script() const
    {
        ScriptValues v;
        v.appExecutable = program + "/pellindrow";
        v.newAppFolder = fresh;
        v.newExecutableName = QStringLiteral("pellindrow");
        v.scriptFolder = scriptFolder;
        v.markerFile = root.filePath(QStringLiteral("marker"));
        v.logger = logger;
        v.appArguments = {QStringLiteral("--config"), root.filePath(QStringLiteral("it's.ini"))};
        return BuildInstallerScript(v);
    }

    // Runs the script to its end (or its death); returns the logged lines.
    QStringList run(int killAt = 0)
    {
        const QString path = scriptFolder + QStringLiteral("/pellindrow_updater.sh");
        writeFile(path, script().toUtf8(), true);
        QFile::remove(log);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("STANDIN_LOG"), log);
        env.insert(QStringLiteral("KILL_AT"), killAt ? QString::number(killAt) : QString());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral("/bin/bash"), {path});
        EXPECT_TRUE(p.waitForFinished(60000));
        exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QStringList backups() const
    {
        return QDir(program).entryList({QStringLiteral("pellindrow-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QString launched()
    {
        const QString file = root.filePath(QStringLiteral("Tom's games/launched"));
        (void)QTest::qWaitFor([&] { return !readFile(file).isEmpty(); }, 10000);
        return QString::fromUtf8(readFile(file)).trimmed();
    }

    QTemporaryDir root;
    QString program, fresh, scriptFolder;
    QString logger = root.filePath(QStringLiteral("logger"));
    QString log = root.filePath(QStringLiteral("log.txt"));
    int exitCode = 0;
};

}  // namespace

TEST(InstallerScript, textIsLfOnlyAndEveryValueSingleQuoted)
{
    ScriptFixture f;
    const QString text = f.script();
    EXPECT_TRUE(text.startsWith(QStringLiteral("#!/bin/bash\n")));
    EXPECT_FALSE(text.contains(QLatin1Char('\r')));
    EXPECT_FALSE(text.contains(QStringLiteral("@@")));
    EXPECT_TRUE(text.contains(QStringLiteral("APP_NAME='pellindrow'\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("APP_PARENT='") + QString(f.program).replace("'", "'\\''") + "'\n"));
    EXPECT_TRUE(text.contains(QStringLiteral("APP_VERSION='1.0_32-bit'\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_UB=1\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_NAME[0]='data'\nNEW_APP_OTHER_NAME[1]='lib.so'\n")));
    QProcess syntax;
    syntax.start(QStringLiteral("/bin/bash"), {QStringLiteral("-n"), QStringLiteral("-c"), text});
    syntax.waitForFinished();
    EXPECT_EQ(syntax.exitCode(), 0) << syntax.readAllStandardError().toStdString();

    EXPECT_EQ(ShellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
    EXPECT_EQ(ShellPathQuote(QStringLiteral("/a b/c/")), QStringLiteral("'/a b/c'"));
    EXPECT_EQ(ArrayToShellScript({}, QStringLiteral("X")), QString());
}

// Values that look like the template's placeholders, or hold line breaks, once came out
// changed (the first case is the input the fuzz target found): each is filled in once
// and reaches bash exactly as given.
TEST(InstallerScript, valuesHoldingPlaceholdersOrLineBreaksReachBashUnchanged)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        QString program, logger;
        QStringList arguments;
    } cases[] = {
        {"placeholder in the program name", "/home/pi/Pellindrow/pellin@@LOGGER@@indrow", "--config", {"/hmme/pi/r.ini", ""}},
        {"placeholder in an argument", "/p/app", "@@APP_NAME@@", {"@@NEW_APP_OTHER_UB@@", "@@APP_ARGS_ARRAY@@\n"}},
        {"carriage returns", "/p/a\rb", "l\r\nx", {"one\rtwo", "\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptValues v;
        v.appExecutable = c.program;
        v.newAppFolder = dir.filePath(QStringLiteral("missing"));
        v.newExecutableName = QStringLiteral("new@@BACKUP_MARK@@");
        v.scriptFolder = QStringLiteral("/s");
        v.markerFile = QStringLiteral("/m");
        v.logger = c.logger;
        v.appArguments = c.arguments;
        const QString script = BuildInstallerScript(v);
        const qsizetype end = script.indexOf(QStringLiteral("\nreadonly true=1\n"));
        ASSERT_GE(end, 0);
        QProcess bash;
        bash.start(QStringLiteral("/bin/bash"),
                   {QStringLiteral("-c"), script.left(end + 1) + QStringLiteral("printf '%s\\0' \"$APP_NAME\" \"$LOGGER\" "
                                                                                "\"$NEW_APP_NAME\" \"$NEW_APP_OTHER_UB\" \"${APP_ARGS[@]}\"")});
        ASSERT_TRUE(bash.waitForFinished());
        QByteArray want;
        for (const QString& value : QStringList{QFileInfo(c.program).fileName(), c.logger, v.newExecutableName,
                                                QStringLiteral("-1")} + c.arguments)
            want += value.toUtf8() + '\0';
        EXPECT_EQ(bash.readAllStandardOutput(), want) << script.left(end).toStdString();
    }
}

TEST(InstallerScript, emptyManifestGivesMinusOneAndNoArrayLines)
{
    ScriptFixture f;
    QDir(f.fresh).removeRecursively();
    writeFile(f.fresh + "/pellindrow", "#new\n", true);
    writeFile(f.fresh + "/.DS_Store", "junk");
    const QString text = f.script();
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_UB=-1\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("\nNEW_APP_OTHER_NAME[")));
    const QStringList log = f.run();
    EXPECT_FALSE(log.join('\n').contains(QStringLiteral("Looking for item")));
    EXPECT_TRUE(log.contains(QStringLiteral("Launching new app")));
}

TEST(InstallerScript, installsTheNewProgramAndStartsItWithTheOldVersion)
{
    ScriptFixture f;
    const QStringList log = f.run();
    const QString backup = QStringLiteral("%1/pellindrow-").arg(f.program);
    QStringList expected = {
        QStringLiteral("STARTING UPDATE OF pellindrow"),
        QStringLiteral("Copying other items to backup "),
        QStringLiteral("Looking for item data in ") + f.program,
        QStringLiteral("...found, copying"),
        QStringLiteral("...confirmed"),
        QStringLiteral("Looking for item lib.so in ") + f.program,
        QStringLiteral("Moving the executable pellindrow to backup"),
        QStringLiteral("...confirmed"),
        QStringLiteral("All items backed up"),
        QStringLiteral("Copying files from ") + f.fresh + QStringLiteral(" to folder ") + f.program,
        QStringLiteral("...confirmed"),
        QStringLiteral("Removing backup"),
        QStringLiteral("Making the new app executable"),
        QStringLiteral("Launching new app"),
        QStringLiteral("Removing temp folder"),
    };
    ASSERT_EQ(log.size(), expected.size()) << log.join('\n').toStdString();
    for (int i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 1)
            EXPECT_TRUE(log[i].startsWith(expected[i] + backup)) << log[i].toStdString();
        else
            EXPECT_EQ(log[i], expected[i]);
    }
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_TRUE(readFile(f.program + "/pellindrow").startsWith("#new"));
    EXPECT_EQ(readFile(f.program + "/data/shared.txt"), "new shared");
    EXPECT_EQ(readFile(f.program + "/data/old.txt"), "old data");  // files the new version lacks stay
    EXPECT_EQ(readFile(f.program + "/lib.so"), "new lib");
    EXPECT_FALSE(QFileInfo::exists(f.program + "/.DS_Store"));
    EXPECT_TRUE(f.backups().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(f.scriptFolder));
    EXPECT_EQ(f.launched(), f.program + QStringLiteral("/pellindrow --update-success 1.0_32-bit --config ") +
                                f.root.filePath(QStringLiteral("it's.ini")));
}

TEST(InstallerScript, aCopyThatFailsRestoresAndStartsTheOldProgram)
{
    ScriptFixture f;
    // The new version has a file where the old one has a folder with files in it:
    // rsync cannot replace it.
    writeFile(f.program + "/assets/picture.png", "old picture");
    writeFile(f.fresh + "/assets", "a file now");
    const auto before = snapshot(f.program);
    const QStringList log = f.run();
    EXPECT_TRUE(log.contains(QStringLiteral("Attempting to restore old application"))) << log.join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Launching old app")));
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) { return l.startsWith("...FAILED! (Error "); }));
    EXPECT_EQ(f.launched(), f.program + QStringLiteral("/pellindrow --update-fail --config ") +
                                f.root.filePath(QStringLiteral("it's.ini")));
    // The old program is back (new files the old one lacked may stay beside it).
    auto after = snapshot(f.program);
    for (const auto& [path, content] : before)
        EXPECT_EQ(after[path], content) << path.toStdString();
}

TEST(InstallerScript, waitsWhileTheOldProgramRuns)
{
    ScriptFixture f;
    writeFile(f.root.filePath(QStringLiteral("marker")), "");
    // The stand-in logger removes the marker at the first wait line, as the quitting
    // program does.
    writeFile(f.logger, "#!/bin/bash\necho \"${@: -1}\" >> \"$STANDIN_LOG\"\n"
                        "case \"${@: -1}\" in \"Checking to see if \"*) rm -f \"$MARKER\";; esac\n",
              true);
    qputenv("MARKER", f.root.filePath(QStringLiteral("marker")).toUtf8());
    const QStringList log = f.run();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[1], QStringLiteral("Checking to see if ") + f.root.filePath(QStringLiteral("marker")) + QStringLiteral(" exists, 10"));
    EXPECT_TRUE(log.contains(QStringLiteral("Launching new app")));
}

TEST(InstallerScript, killedAtEachLineTheNextStartRunsACompleteProgram)
{
    // The complete old and new programs, from untouched and finished runs.
    std::map<QString, QByteArray> oldProgram, newProgram;
    int lines = 0;
    {
        ScriptFixture f;
        oldProgram = snapshot(f.program);
        lines = f.run().size();
        newProgram = snapshot(f.program);
        newProgram.erase(QStringLiteral("../launched"));
    }
    ASSERT_EQ(lines, 15);
    for (int killAt = 1; killAt <= lines; ++killAt) {
        SCOPED_TRACE(testing::Message() << "killed at line " << killAt);
        ScriptFixture f;
        const QStringList log = f.run(killAt);
        EXPECT_EQ(log.size(), killAt);
        EXPECT_EQ(f.exitCode, -1);
        bool restored = false;
        const QString line = RestoreInterruptedUpdate(f.program + "/pellindrow", &restored);
        EXPECT_TRUE(f.backups().isEmpty());
        auto now = snapshot(f.program);
        // Either the whole new program, or every file of the old one as it was (files
        // that only the new version has may stay beside it, as after a failed copy).
        bool wholeOld = true;
        for (const auto& [path, content] : oldProgram)
            wholeOld = wholeOld && now.count(path) && now[path] == content;
        EXPECT_TRUE(wholeOld || now == newProgram) << line.toStdString();
        EXPECT_EQ(line.isEmpty(), f.backups().isEmpty() && killAt >= 13) << line.toStdString();
    }
}

TEST(StartupRestore, anInterruptedCopyIsUndoneFromAMarkedBackup)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("P"));
    writeFile(program + "/pellindrow", "new half", true);
    writeFile(program + "/lib.so", "new lib");
    writeFile(program + "/pellindrow-20260101120000/pellindrow", "old exe", true);
    writeFile(program + "/pellindrow-20260101120000/lib.so", "old lib");
    writeFile(program + "/pellindrow-20260101120000/" + kBackupCompleteMark, "");
    // An unmarked backup is half made or half removed: it is dropped, never copied.
    writeFile(program + "/pellindrow-20260101130000/lib.so", "half");
    writeFile(program + "/pellindrow-notabackup/keep", "k");
    bool restored = false;
    const QString line = RestoreInterruptedUpdate(program + "/pellindrow", &restored);
    EXPECT_TRUE(restored);
    EXPECT_TRUE(line.contains(QStringLiteral("undone from the backup pellindrow-20260101120000"))) << line.toStdString();
    EXPECT_EQ(readFile(program + "/pellindrow"), "old exe");
    EXPECT_TRUE(QFileInfo(program + "/pellindrow").isExecutable());
    EXPECT_EQ(readFile(program + "/lib.so"), "old lib");
    EXPECT_FALSE(QFileInfo::exists(program + "/" + kBackupCompleteMark));
    EXPECT_FALSE(QFileInfo::exists(program + "/pellindrow-20260101120000"));
    EXPECT_FALSE(QFileInfo::exists(program + "/pellindrow-20260101130000"));
    EXPECT_TRUE(QFileInfo::exists(program + "/pellindrow-notabackup/keep"));
    EXPECT_TRUE(RestoreInterruptedUpdate(program + "/pellindrow").isEmpty());
}

TEST(TemporaryItems, aMissingTemporaryFolderGivesNothingRatherThanTheRootFolder)
{
    QTemporaryDir dir;
    const QString notAFolder = dir.filePath(QStringLiteral("a-file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    const QByteArray old = qgetenv("TMPDIR");
    for (const QString& tmp : {dir.filePath(QStringLiteral("missing")), notAFolder}) {
        SCOPED_TRACE(tmp.toStdString());
        qputenv("TMPDIR", QFile::encodeName(tmp));
        const QString folder = GetTemporaryFolder();
        const QString name = TemporaryName(QStringLiteral("pellindrow-notes-XXXXXX.html"));
        EXPECT_TRUE(folder.isEmpty()) << folder.toStdString();
        EXPECT_TRUE(name.isEmpty()) << name.toStdString();
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
    }
    qputenv("TMPDIR", old);
    // And with a usable one, a fresh folder there.
    qputenv("TMPDIR", QFile::encodeName(dir.path()));
    const QString folder = GetTemporaryFolder();
    qputenv("TMPDIR", old);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(QFileInfo(folder).dir().canonicalPath(), QDir(dir.path()).canonicalPath());
}
