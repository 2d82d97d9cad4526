// Digests, archive checks and unpacking (libarchive), the executable check, the
// installer script run for real against a temporary program folder (with a stand-in
// reader and a stand-in logger that can kill it at any line), and the start-up
// restore and roll-back of an install.

#include "update/Archive.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

#include <signal.h>
#include <unistd.h>

using namespace pellindrow::Updater;

namespace {

// Parent folders are made on the way, so callers can name nested paths directly, and existing
// content is replaced. A failed open ends only this helper, because a gtest ASSERT returns from
// the function it stands in; the calling test is marked failed but runs on.
void writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    // Closing flushes the content and must come before the file is run: Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

// A missing file and an empty one both give an empty array, so tests that must tell them apart ask
// QFileInfo::exists as well. Links are followed.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Relative path -> content of every file below `folder` ("->target" for links).
std::map<QString, QByteArray> snapshot(const QString& folder)
{
    std::map<QString, QByteArray> files;
    // Hidden brings in dot files, System brings in links whose target is missing. Folders and
    // permissions are not recorded: two snapshots are equal even if one tree has an extra empty
    // folder or a file has lost its execute bit.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // waitForReadersToEnd creates this file through flock, so a snapshot taken after it would
        // otherwise differ from one taken before.
        if (info.fileName() == QLatin1String(".pellindrow.lock"))  // the readers' lock, not a program file
            continue;
        // Relative keys let snapshots from different temporary folders be compared with each
        // other.
        files[QDir(folder).relativeFilePath(path)] =
            info.isSymLink() ? "->" + info.symLinkTarget().toUtf8() : readFile(path);
    }
    return files;
}

QString standinReader()
{
    // With the variable unset the path starts at /bin, nothing is found there, and standin()
    // reports the empty image.
    return qEnvironmentVariable("PELLINDROW_BUILD_DIR") + QStringLiteral("/bin/update_standin_reader");
}

// The stand-in reader's executable, marked with its version and behaviour.
QByteArray standin(const char* version, const char* behaviour = "confirm")
{
    // Bytes appended to an ELF image do not stop it from loading, so the marked copy still runs.
    // They also make each version's file different, which is how the tests tell an old executable
    // from a new one.
    const QByteArray image = readFile(standinReader());
    EXPECT_FALSE(image.isEmpty());
    return image + "\nPELLINDROW-STANDIN " + version + ' ' + behaviour + '\n';
}

// One entry of a zip written byte by byte, so that a test can say which system made
// it, its Unix mode, and whether it is deflated.
struct Entry {
    // Written into the archive exactly as given, so absolute names and ".." get through to the
    // code under test.
    QString name;
    QByteArray data;
    // The high bits are the file type (0100000 plain file, 0120000 link), the low ones the
    // permissions.
    int mode = 0100644;
    int system = 3;  // the "made by" host: 3 Unix, 2 VMS, 5 Atari, 16 BeOS, 30 AtheOS
    bool deflate = true;
};
// Host and compression keep the defaults of Entry: made on Unix, deflated.
Entry file(const QString& name, const QByteArray& data = "x", int mode = 0100644)
{
    return {name, data, mode};
}
Entry symlinkEntry(const QString& name, const QByteArray& target, int system = 3)
{
    // A zip keeps a link as an entry whose data is the target's text; here it is stored without
    // compression.
    return {name, target, 0120777, system, false};
}

// Writes the zip with Python: local headers, central directory and an end record
// whose entry count is the 16-bit field alone (no ZIP64), as old tools write them.
QString makeZip(const QString& path, const std::vector<Entry>& entries)
{
    // The data travels as base64 because JSON strings cannot carry arbitrary bytes.
    QJsonArray spec;
    for (const Entry& e : entries)
        spec.append(QJsonObject{{"name", e.name},
                                {"data", QString::fromLatin1(e.data.toBase64())},
                                {"mode", e.mode},
                                {"system", e.system},
                                {"deflate", e.deflate}});
    // Sizes and checksums are true, so a refusal comes from the property under test and not from a
    // damaged file. The host goes into the high byte of "version made by" and the Unix mode into
    // the upper 16 bits of the external attributes, which is where readers look for them. Window
    // size -15 gives raw deflate data without the zlib header, as zip requires.
    static const char* writer = R"PY(
import base64, json, struct, sys, zlib
out = bytearray(); cd = bytearray(); entries = json.load(open(sys.argv[2]))
for e in entries:
    name = e["name"].encode(); data = base64.b64decode(e["data"]); crc = zlib.crc32(data)
    method, packed = 0, data
    if e["deflate"]:
        c = zlib.compressobj(9, zlib.DEFLATED, -15); packed = c.compress(data) + c.flush(); method = 8
    offset = len(out)
    out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0, crc, len(packed), len(data), len(name), 0) + name + packed
    cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, (e["system"] << 8) | 20, 20, 0, method, 0, 0, crc, len(packed),
                      len(data), len(name), 0, 0, 0, 0, e["mode"] << 16, offset) + name
start = len(out); out += cd; n = len(entries) & 0xFFFF
out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, n, n, len(cd), start, 0)
open(sys.argv[1], "wb").write(out)
)PY";
    // The entries go through a file because the longest list, 65,538 entries, is far more than
    // Linux accepts as one command-line argument.
    const QString specFile = path + QStringLiteral(".json");
    writeFile(specFile, QJsonDocument(spec).toJson(QJsonDocument::Compact));
    QProcess py;
    // With -c, sys.argv[0] is "-c" itself, so the script finds the zip's path at index 1 and the
    // entry list at index 2.
    py.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(writer), path, specFile});
    py.waitForFinished(120000);
    EXPECT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
    return path;
}

}  // namespace

// The table fixes the rule of DigestsMatch: SHA-256 must be given and right, unless the caller
// allows MD5 alone. A digest that is given must match even when the other one does, upper or lower
// case makes no difference, and no digest at all is a refusal.
TEST(Digests, sha256IsRequiredUnlessMd5AloneIsAllowed)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("a.zip"));
    writeFile(file, "abc");
    // The digests of the three bytes "abc", written out so that the functions are not checked
    // against themselves.
    const QString md5 = QStringLiteral("900150983cd24fb0d6963f7d28e17f72");
    const QString sha = QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOfFile(file), md5);
    EXPECT_EQ(Sha256OfFile(file), sha);
    EXPECT_TRUE(HashOfFile(dir.filePath(QStringLiteral("missing"))).isEmpty());

    // The wrong digests replace the first two characters with "00", so they keep a valid length
    // and fail on their value. The "sha256 wrong" row allows MD5 alone and has a right MD5, which
    // shows that the permission does not excuse a wrong SHA-256.
    const struct {
        const char* name;
        QString hash, sha256;
        bool allowMd5Only, ok;
    } cases[] = {
        {"both right", md5, sha.toUpper(), false, true},
        {"sha256 alone", {}, sha, false, true},
        {"md5 alone refused by default", md5, {}, false, false},
        {"md5 alone where allowed", md5.toUpper(), {}, true, true},
        {"md5 wrong, sha256 right", QStringLiteral("00") + md5.mid(2), sha, false, false},
        {"sha256 wrong", md5, QStringLiteral("00") + sha.mid(2), true, false},
        {"no digest at all", {}, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryInformation b;
        b.Hash = c.hash;
        b.SHA256 = c.sha256;
        EXPECT_EQ(DigestsMatch(file, b, c.allowMd5Only), c.ok);
    }
}

// Each archive is refused or unpacked as libarchive reads it, the same parser for the
// check and the files: "accepted" rows also say what lands on disk.
TEST(Archives, hostileArchivesAsLibarchiveReadsThem)
{
    QTemporaryDir dir;
    // 65,537 files and one link make 65,538 entries, and 65,538 & 0xFFFF is 2. A reader that
    // trusted the count in the end record would look at two harmless files and accept the archive.
    std::vector<Entry> many;
    for (int i = 0; i < 65537; ++i)
        many.push_back({QStringLiteral("P/f%1").arg(i), "", 0100644, 3, false});
    // Last in the list, well past the two entries that the record admits to.
    many.push_back(symlinkEntry(QStringLiteral("P/etc-link"), "/etc"));

    const struct {
        const char* name;
        std::vector<Entry> entries;
        // Compared as a prefix, so a message may go on with details such as the entry's name.
        const char* refusal;  // empty: accepted
        // The entry limit comes first, then the limit on unpacked bytes: {10000, 4096} refuses the
        // file of 5000 bytes, {2, 1 << 20} refuses three small ones. Empty braces take the
        // defaults, whose entry limit shows in the "more than 10000 entries" row.
        ArchiveLimits limits;
    } cases[] = {
        {"plain program", {file("P/pellindrow"), file("P/lib/a.so")}, "", {}},
        {"links inside", {file("P/lib/a.so"), symlinkEntry("P/lib/current", "a.so"), symlinkEntry("P/up", "lib/../lib")}, "", {}},
        {"absolute name", {file("P/a"), file("/etc/evil")}, "an absolute name or one with \"..\"", {}},
        {"dot-dot", {file("../evil")}, "an absolute name or one with \"..\"", {}},
        {"dot-dot inside a name", {file("P/../../evil")}, "an absolute name or one with \"..\"", {}},
        {"absolute link", {symlinkEntry("P/etc", "/etc")}, "a link pointing outside", {}},
        {"link climbing out", {symlinkEntry("P/lib/out", "../../../x")}, "a link pointing outside", {}},
        // Fine from the archive's root, outside once P's contents are the program folder.
        {"link leaving once copied one level up", {file("P/a"), symlinkEntry("P/sub/l", "../../x")}, "a link pointing outside", {}},
        {"link as the top item", {symlinkEntry("P", "/etc")}, "a link pointing outside", {}},
        // Links marked as made on other systems: libarchive takes the mode from Unix
        // entries only, so these unpack as plain files holding the target's text.
        {"link made on VMS", {file("P/a"), symlinkEntry("P/etc-link", "/etc", 2)}, "", {}},
        {"link made on Atari", {file("P/a"), symlinkEntry("P/etc-link", "/etc", 5)}, "", {}},
        {"link made on BeOS", {file("P/a"), symlinkEntry("P/etc-link", "/etc", 16)}, "", {}},
        {"link made on AtheOS", {file("P/a"), symlinkEntry("P/etc-link", "/etc", 30)}, "", {}},
        {"65,537 entries, a link past the 16-bit count", many, "more than 10000 entries", {}},
        {"world-writable", {file("P/pellindrow", "x", 0100777)}, "a world-writable mode", {}},
        {"set-user-id", {file("P/pellindrow", "x", 0104755)}, "a set-id mode", {}},
        {"set-group-id", {file("P/pellindrow", "x", 0102755)}, "a set-id mode", {}},
        // libarchive reads a pipe's mode from a zip as a plain file's.
        {"named pipe", {file("P/a"), file("P/fifo", "", 0010644)}, "", {}},
        {"character device", {file("P/tty", "", 0020644)}, "a special file", {}},
        {"over the declared unpacked size", {file("P/a", QByteArray(5000, 'a'))}, "it unpacks to more than 4096 bytes",
         {10000, 4096}},
        {"over the entry limit", {file("P/a"), file("P/b"), file("P/c")}, "more than 2 entries", {2, 1 << 20}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString zip = makeZip(dir.filePath(QStringLiteral("%1.zip").arg(n)), c.entries);
        // The increment stands in the second use, so a row's zip and its output folder share a
        // number and no row finds another's files.
        const QString out = dir.filePath(QStringLiteral("out%1").arg(n++));
        const QString checked = ArchiveProblem(zip, c.limits);
        const QString unpacked = UnpackArchive(zip, out, c.limits);
        // The two cases need separate checks: every text starts with the empty string, so
        // startsWith alone would let an unexpected refusal of a good archive pass.
        if (*c.refusal)
            EXPECT_TRUE(checked.startsWith(QLatin1String(c.refusal))) << checked.toStdString();
        else
            EXPECT_TRUE(checked.isEmpty()) << checked.toStdString();
        // Checking and unpacking must agree to the letter, including the empty text for success.
        // Otherwise an archive could pass the check and be treated differently when its files are
        // written.
        EXPECT_EQ(checked.toStdString(), unpacked.toStdString());
        if (*c.refusal) {
            EXPECT_FALSE(QFileInfo::exists(out));  // nothing of a refused archive stays
            continue;
        }
        // Reached by accepted rows only, whose names are relative and without "..", so each can be
        // looked up below the output folder.
        for (const Entry& e : c.entries) {
            const QFileInfo landed(out + QLatin1Char('/') + e.name);
            // The mask 0170000 keeps the type bits: 0120777 becomes 0120000, a link. The same mode
            // from host 2, 5, 16 or 30 is expected to land as a plain file, and so is the pipe,
            // 0010644.
            const bool unixLink = e.system == 3 && (e.mode & 0170000) == 0120000;
            EXPECT_EQ(landed.isSymLink(), unixLink) << e.name.toStdString();
            // isFile() follows links and is true for P/lib/current as well, which points at a.so,
            // so a plain file must also not be a link.
            EXPECT_EQ(landed.isFile() && !landed.isSymLink(), !unixLink) << e.name.toStdString();
            if (!unixLink)
                EXPECT_EQ(readFile(landed.filePath()).toStdString(), e.data.toStdString()) << e.name.toStdString();
        }
    }
    // Starts with the letters of a zip signature but holds no archive. Only the refusal is
    // required here, not its wording.
    writeFile(dir.filePath(QStringLiteral("not.zip")), "PK but not really");
    EXPECT_FALSE(ArchiveProblem(dir.filePath(QStringLiteral("not.zip"))).isEmpty());
}

// Decompress reports its result by signal, so the test runs the event loop through the spies. The
// folders on disk are then checked separately from the signal.
TEST(Archives, unpacksInTheBackgroundAndNeverARefusedOne)
{
    QTemporaryDir dir;
    const QString good = makeZip(dir.filePath(QStringLiteral("good.zip")), {file("Pellindrow/pellindrow", "new"), file("_MACOSX/x")});
    ZipShell shell;
    // Connected before the first Decompress so that no signal is missed. Each wait() asks for a
    // further signal, which lets this one spy serve both good.zip and hidden.zip.
    QSignalSpy done(&shell, &ZipShell::DecompressCompleted);
    QSignalSpy failed(&shell, &ZipShell::Error);
    shell.Decompress(good, dir.filePath(QStringLiteral("decompressed")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(readFile(dir.filePath(QStringLiteral("decompressed/Pellindrow/pellindrow"))), "new");
    // _MACOSX is passed over because of its leading underscore, and the result is the item's full
    // path, not its bare name.
    EXPECT_EQ(FirstReleaseItem(dir.filePath(QStringLiteral("decompressed"))), dir.filePath(QStringLiteral("decompressed/Pellindrow")));

    // The harmless entry comes first on purpose: an unpacker that wrote while it was still
    // checking would leave Pellindrow/a behind.
    const QString bad = makeZip(dir.filePath(QStringLiteral("bad.zip")), {file("Pellindrow/a"), file("../escaped")});
    shell.Decompress(bad, dir.filePath(QStringLiteral("bad")));
    ASSERT_TRUE(failed.wait(20000));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("bad"))));
    // "../escaped" seen from the folder "bad" would land here, beside it.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("escaped"))));

    // Only "_" and "." items: nothing to install.
    makeZip(dir.filePath(QStringLiteral("hidden.zip")), {file("_MACOSX/x"), file(".hidden/y")});
    // The archive itself is in order and unpacks with DecompressCompleted; only FirstReleaseItem,
    // with its empty result, tells the caller that there is nothing to use.
    shell.Decompress(dir.filePath(QStringLiteral("hidden.zip")), dir.filePath(QStringLiteral("hidden")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_TRUE(FirstReleaseItem(dir.filePath(QStringLiteral("hidden"))).isEmpty());
}

// The test's own binary serves as the known good program, so the test holds on whatever machine it
// was built for. Most refused rows are that binary with a header field changed.
TEST(Executables, onlyAnElfForThisMachineIsInstalled)
{
    QTemporaryDir dir;
    const QByteArray self = readFile(QStringLiteral("/proc/self/exe"));
    // Makes sure that the fields patched below, the last of which ends at byte 19, lie inside the
    // file.
    ASSERT_GT(self.size(), 64);
    // Overwrites bytes in a copy: the size stays the same and the original remains usable for the
    // next row.
    auto patched = [&](int at, QByteArray bytes) {
        QByteArray b = self;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    // Byte 5 of an ELF header gives the byte order, 1 for little-endian. The two-byte fields at 16
    // (file type) and 18 (machine) must be written in that order: 0x28 is 28 00 or 00 28. The
    // explicit length 2 in the rows is needed because a QByteArray made from a plain C string
    // stops at the zero byte.
    const bool little = self[5] == 1;
    const struct {
        const char* name;
        QByteArray content;  // empty: no file
        const char* problem; // empty: accepted
    } cases[] = {
        {"this machine's program", self, ""},
        {"missing", {}, "the release has no executable"},
        {"a script", "#!/bin/sh\necho hi\n", "is not an ELF executable"},
        {"cut short", self.left(10), "is not an ELF executable"},
        {"other word size", patched(4, QByteArray(1, self[4] == 2 ? 1 : 2)), "is built for another word size"},
        {"other machine", patched(18, little ? QByteArray("\x28\x00", 2) : QByteArray("\x00\x28", 2)),
         "is built for another machine"},
        {"an object file", patched(16, little ? QByteArray("\x01\x00", 2) : QByteArray("\x00\x01", 2)),
         "is not an executable"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QStringLiteral("exe%1").arg(n++));
        // An empty row writes nothing, which makes the "missing" case. The others get their
        // execute bits, so it is the content and not the permissions that decides.
        if (!c.content.isEmpty())
            writeFile(path, c.content, true);
        const QString problem = ExecutableProblem(path);
        // Emptiness is compared first because contains() is true for an empty text, so the line
        // after it could not notice a good program being refused.
        EXPECT_EQ(problem.isEmpty(), !*c.problem) << problem.toStdString();
        EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << problem.toStdString();
    }
    // exe0 is the first row, the accepted program, so the refusal is for the link itself and not
    // for what it leads to.
    QFile::link(dir.filePath(QStringLiteral("exe0")), dir.filePath(QStringLiteral("link")));
    EXPECT_TRUE(ExecutableProblem(dir.filePath(QStringLiteral("link"))).contains(QLatin1String("is not a regular file")));
}

// ---------------------------------------------------------------- the script

namespace {

// A program folder with an old program, an unpacked new one (stand-in readers), and a
// stand-in logger.
struct ScriptFixture {
    explicit ScriptFixture(const char* newBehaviour = "confirm")
    {
        // A folder name with a space and an apostrophe: every value must be quoted.
        program = root.filePath(QStringLiteral("Tom's games/Pellindrow"));
        fresh = root.filePath(QStringLiteral("new build/Pellindrow"));
        writeFile(program + "/pellindrow", standin("1.0"), true);
        writeFile(program + "/data/old.txt", "old data");
        writeFile(program + "/data/shared.txt", "old shared");
        writeFile(program + "/settings.ini", "local settings");
        writeFile(fresh + "/pellindrow", standin("2.0", newBehaviour), true);
        writeFile(fresh + "/data/shared.txt", "new shared");
        writeFile(fresh + "/lib.so", "new lib");
        writeFile(fresh + "/.DS_Store", "junk");
        // The last argument is the message; it is appended to the log as one line. With KILL_AT=3
        // the logger writes the third line and then kills its parent, the bash running the script,
        // so the script dies before the step that follows this message. An empty KILL_AT turns
        // this off.
        writeFile(logger, "#!/bin/bash\n"
                          "echo \"${@: -1}\" >> \"$STANDIN_LOG\"\n"
                          "if [ -n \"$KILL_AT\" ] && [ \"$(wc -l < \"$STANDIN_LOG\")\" -eq \"$KILL_AT\" ]; then kill -9 $PPID; fi\n",
                  true);
        scriptFolder = root.filePath(QStringLiteral("script dir"));
        QDir().mkpath(scriptFolder);
    }

    // Built anew at each call from the fields and from what lies in the new folder at that moment,
    // so a test changes confirmSeconds or the files first and calls script() or run() afterwards.
    QString script() const
    {
        ScriptValues v;
        v.appExecutable = program + "/pellindrow";
        v.newAppFolder = fresh;
        v.newExecutableName = QStringLiteral("pellindrow");
        v.scriptFolder = scriptFolder;
        // The file does not exist unless a test creates it, so normally the script has no old
        // program to wait for.
        v.markerFile = root.filePath(QStringLiteral("marker"));
        v.logger = logger;
        v.confirmSeconds = confirmSeconds;
        v.appArguments = {QStringLiteral("--config"), root.filePath(QStringLiteral("it's.ini"))};
        return BuildInstallerScript(v);
    }

    // Runs the script to its end (or its death); returns the logged lines.
    QStringList run(int killAt = 0)
    {
        const QString path = scriptFolder + QStringLiteral("/pellindrow_updater.sh");
        writeFile(path, script().toUtf8(), true);
        // The logger counts the lines in this file to find its moment to kill, so a run must start
        // without an earlier log.
        QFile::remove(log);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("STANDIN_LOG"), log);
        // Always set, if only to the empty string, so that a value in the surrounding environment
        // cannot kill a run that is meant to finish.
        env.insert(QStringLiteral("KILL_AT"), killAt ? QString::number(killAt) : QString());
        p.setProcessEnvironment(env);
        // Into a file, as the reader's installer writes: the programs the script starts
        // outlive it and must not write into a pipe nobody reads any more.
        const QString outputFile = root.filePath(QStringLiteral("output.txt"));
        // Both streams go to the same file; opened for appending, neither overwrites what the
        // other wrote.
        p.setStandardOutputFile(outputFile, QIODevice::Append);
        p.setStandardErrorFile(outputFile, QIODevice::Append);
        p.start(QStringLiteral("/bin/bash"), {path});
        EXPECT_TRUE(p.waitForFinished(60000));
        // -1 stands for death by a signal, which is how a run with killAt must end.
        exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        output = QString::fromUtf8(readFile(outputFile));
        return QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The pattern needs the hyphen, so the executable "pellindrow" does not match, and only
    // folders are listed.
    QStringList backups() const
    {
        return QDir(program).entryList({QStringLiteral("pellindrow-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // The stand-in readers' records so far, once `count` have come.
    QStringList launched(int count = 1)
    {
        // The record lies beside the program folder, not in it, so it does not show up in
        // snapshots.
        const QString file = root.filePath(QStringLiteral("Tom's games/launched"));
        auto lines = [&] { return QString::fromUtf8(readFile(file)).split(QLatin1Char('\n'), Qt::SkipEmptyParts); };
        (void)QTest::qWaitFor([&] { return lines().size() >= count; }, 20000);
        // On a timeout this returns what has come so far and leaves it to the caller's comparison
        // to fail. `count` is a minimum; further records are returned too.
        return lines();
    }

    // Waits until no stand-in runs from the program folder (its lock is free).
    void waitForReadersToEnd()
    {
        QProcess flock;
        // flock creates the lock file if need be, waits until it holds the lock and then runs
        // "true", so it ends only when no other process holds the lock any more.
        flock.start(QStringLiteral("flock"), {program + QStringLiteral("/.pellindrow.lock"), QStringLiteral("true")});
        EXPECT_TRUE(flock.waitForFinished(60000));
    }

    // Must stay declared before logger and log: members are initialised in the order of
    // declaration, and the initialisers of those two call root.filePath(). The folder and all that
    // is in it go when the fixture is destroyed.
    QTemporaryDir root;
    QString program, fresh, scriptFolder;
    QString logger = root.filePath(QStringLiteral("logger"));
    QString log = root.filePath(QStringLiteral("log.txt"));
    // Also appears in the script's messages ("Waiting up to 30 seconds ..."), so the expected
    // lines depend on it.
    int confirmSeconds = 30;
    int exitCode = 0;
    QString output;  // the script's own, and what the programs it started wrote
};

QString iniArgument(const ScriptFixture& f)
{
    return QStringLiteral(" --config ") + f.root.filePath(QStringLiteral("it's.ini"));
}

}  // namespace

TEST(InstallerScript, textIsLfOnlyAndEveryValueSingleQuoted)
{
    ScriptFixture f;
    const QString text = f.script();
    EXPECT_TRUE(text.startsWith(QStringLiteral("#!/bin/bash\n")));
    EXPECT_FALSE(text.contains(QLatin1Char('\r')));
    // "@@" encloses the template's placeholders, so one left over would mean a value that was not
    // filled in.
    EXPECT_FALSE(text.contains(QStringLiteral("@@")));
    EXPECT_TRUE(text.contains(QStringLiteral("APP_NAME='pellindrow'\n")));
    // Inside single quotes an apostrophe has to be written as '\'' (close, escaped apostrophe,
    // reopen), so Tom's becomes 'Tom'\''s'.
    EXPECT_TRUE(text.contains(QStringLiteral("APP_PARENT='") + QString(f.program).replace("'", "'\\''") + "'\n"));
    EXPECT_TRUE(text.contains(QStringLiteral("APP_VERSION='") + AppVersionString() + QStringLiteral("_32-bit'\n")));
    // The highest index, not the number of items: data and lib.so give 1. The executable is
    // handled on its own and .DS_Store is left out.
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_UB=1\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_NAME[0]='data'\nNEW_APP_OTHER_NAME[1]='lib.so'\n")));
    QProcess syntax;
    // With -n bash only parses the text, so nothing is installed here.
    syntax.start(QStringLiteral("/bin/bash"), {QStringLiteral("-n"), QStringLiteral("-c"), text});
    syntax.waitForFinished();
    EXPECT_EQ(syntax.exitCode(), 0) << syntax.readAllStandardError().toStdString();

    EXPECT_EQ(ShellQuote(QStringLiteral("it's")), QStringLiteral("'it'\\''s'"));
    // A trailing slash is dropped, so that a script can append "/name" without doubling it.
    EXPECT_EQ(ShellPathQuote(QStringLiteral("/a b/c/")), QStringLiteral("'/a b/c'"));
    // An empty list produces no text at all; the bound of -1 alone tells the script that there are
    // no items.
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
        // A folder that does not exist gives an empty item list, hence the "-1" among the wanted
        // values.
        v.newAppFolder = dir.filePath(QStringLiteral("missing"));
        v.newExecutableName = QStringLiteral("new@@BACKUP_MARK@@");
        v.scriptFolder = QStringLiteral("/s");
        v.markerFile = QStringLiteral("/m");
        v.logger = c.logger;
        v.appArguments = c.arguments;
        const QString script = BuildInstallerScript(v);
        // The text before this line sets the values. Only that part is run, so bash can be asked
        // what it received without starting an install.
        const qsizetype end = script.indexOf(QStringLiteral("\nreadonly true=1\n"));
        ASSERT_GE(end, 0);
        QProcess bash;
        // printf ends each value with a zero byte, the one byte that a bash variable cannot hold.
        // Separated by line breaks, the values that contain some could not be told apart.
        bash.start(QStringLiteral("/bin/bash"),
                   {QStringLiteral("-c"), script.left(end + 1) + QStringLiteral("printf '%s\\0' \"$APP_NAME\" \"$LOGGER\" "
                                                                                "\"$NEW_APP_NAME\" \"$NEW_APP_OTHER_UB\" \"${APP_ARGS[@]}\"")});
        ASSERT_TRUE(bash.waitForFinished());
        QByteArray want;
        // The values stand in the order in which printf gives them out. In the first row the name
        // must stay "pellin@@LOGGER@@indrow"; filling placeholders in repeated passes would put
        // "--config" into its middle. The empty argument of that row must survive as an element of
        // its own.
        for (const QString& value : QStringList{QFileInfo(c.program).fileName(), c.logger, v.newExecutableName,
                                                QStringLiteral("-1")} + c.arguments)
            want += value.toUtf8() + '\0';
        EXPECT_EQ(bash.readAllStandardOutput(), want) << script.left(end).toStdString();
    }
}

TEST(InstallerScript, emptyManifestGivesMinusOneAndNoArrayLines)
{
    ScriptFixture f;
    // The fixture's new folder is emptied down to the executable and an ignored file, so the list
    // has no items and its highest index is -1.
    QDir(f.fresh).removeRecursively();
    writeFile(f.fresh + "/pellindrow", standin("2.0"), true);
    writeFile(f.fresh + "/.DS_Store", "junk");
    const QString text = f.script();
    EXPECT_TRUE(text.contains(QStringLiteral("NEW_APP_OTHER_UB=-1\n")));
    // The leading line break limits the search to assignments at the start of a line; the script's
    // own uses of the array do not count.
    EXPECT_FALSE(text.contains(QStringLiteral("\nNEW_APP_OTHER_NAME[")));
    const QStringList log = f.run();
    EXPECT_FALSE(log.join('\n').contains(QStringLiteral("Looking for item")));
    EXPECT_TRUE(log.contains(QStringLiteral("Launching new app")));
    EXPECT_TRUE(log.contains(QStringLiteral("The new app confirmed; the backup is gone"))) << log.join('\n').toStdString();
}

TEST(InstallerScript, installsTheNewProgramKeepsTheOldUntilItConfirms)
{
    ScriptFixture f;
    const QStringList log = f.run();
    // Only the start of the backup's name is known beforehand; the rest changes from run to run.
    const QString backup = QStringLiteral("%1/pellindrow-").arg(f.program);
    // The order is part of the test: the old files are backed up and confirmed before the first
    // new one is copied. data exists in the old program and is "found"; lib.so does not, so no
    // copy follows its line.
    const QStringList expected = {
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
        QStringLiteral("Making the new app executable"),
        QStringLiteral("Launching new app"),
        QStringLiteral("Waiting up to 30 seconds for the new app to confirm"),
        QStringLiteral("The new app confirmed; the backup is gone"),
        QStringLiteral("Removing temp folder"),
    };
    // Fatal on purpose, because the loop uses the log's indices on the expected list.
    ASSERT_EQ(log.size(), expected.size()) << log.join('\n').toStdString();
    for (int i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 1)
            EXPECT_TRUE(log[i].startsWith(expected[i] + backup)) << log[i].toStdString();
        else
            EXPECT_EQ(log[i], expected[i]);
    }
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(readFile(f.program + "/pellindrow"), standin("2.0"));
    EXPECT_EQ(readFile(f.program + "/data/shared.txt"), "new shared");
    EXPECT_EQ(readFile(f.program + "/data/old.txt"), "old data");  // files the new version lacks stay
    EXPECT_EQ(readFile(f.program + "/lib.so"), "new lib");
    EXPECT_FALSE(QFileInfo::exists(f.program + "/.DS_Store"));
    EXPECT_FALSE(QFileInfo::exists(f.program + "/" + kStagingFolder));
    EXPECT_TRUE(f.backups().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(f.scriptFolder));
    // Comparing with a list of one entry also shows that the old program was not started beside
    // the new one.
    EXPECT_EQ(f.launched(), QStringList{QStringLiteral("2.0 confirm (updated from ") + AppVersionString() +
                                        QStringLiteral("_32-bit)") + iniArgument(f)});
}

// A new program that does not come up is replaced by the old one, whole: what the
// install added goes too.
TEST(InstallerScript, aNewProgramThatDoesNotConfirmIsRolledBack)
{
    const struct {
        const char* behaviour;
        const char* logged;
    } cases[] = {
        {"crash", "ERROR: the new app ended without confirming"},
        {"exit", "ERROR: the new app ended without confirming"},
        {"hang", "ERROR: the new app did not confirm within 1 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScriptFixture f(c.behaviour);
        // Keeps the "hang" row short, and is the number in its expected message.
        f.confirmSeconds = 1;
        // Taken before the run, so the comparison at the end catches files the install added as
        // well as files it changed or lost.
        const auto before = snapshot(f.program);
        const QStringList log = f.run();
        EXPECT_TRUE(log.contains(QLatin1String(c.logged))) << log.join('\n').toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("Attempting to restore old application")));
        // Two records are awaited: the new program's start and, after the roll-back, the old
        // one's. Their order is checked by index.
        const QStringList launched = f.launched(2);
        ASSERT_EQ(launched.size(), 2) << launched.join('\n').toStdString();
        EXPECT_TRUE(launched[0].startsWith(QStringLiteral("2.0 %1 (updated from ").arg(QLatin1String(c.behaviour))));
        EXPECT_EQ(launched[1], QStringLiteral("1.0 confirm (update failed, old version restored)") + iniArgument(f));
        // The restored program may still be running in the folder, so the comparison waits until
        // the lock is free.
        f.waitForReadersToEnd();
        EXPECT_EQ(snapshot(f.program), before);
        EXPECT_TRUE(f.backups().isEmpty());
    }
}

TEST(InstallerScript, aCopyThatFailsRestoresAndStartsTheOldProgram)
{
    ScriptFixture f;
    // The new version has a file where the old one has a folder with files in it:
    // rsync cannot replace it.
    writeFile(f.program + "/assets/picture.png", "old picture");
    writeFile(f.fresh + "/assets", "a file now");
    // Must follow the two writes above, since the picture belongs to the old program that has to
    // come back.
    const auto before = snapshot(f.program);
    const QStringList log = f.run();
    EXPECT_TRUE(log.contains(QStringLiteral("Attempting to restore old application"))) << log.join('\n').toStdString();
    // The number after "Error" is rsync's affair, so only the start of the line is compared.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const QString& l) { return l.startsWith("...FAILED! (Error "); }));
    // A single record proves that the new program was not launched at all after the failed copy.
    EXPECT_EQ(f.launched(), QStringList{QStringLiteral("1.0 confirm (update failed, old version restored)") + iniArgument(f)})
        << f.output.toStdString();
    f.waitForReadersToEnd();
    EXPECT_EQ(snapshot(f.program), before);
    EXPECT_TRUE(f.backups().isEmpty());
}

TEST(InstallerScript, waitsWhileTheOldProgramRuns)
{
    ScriptFixture f;
    // The script takes this file as the sign that the old program is still running, and its
    // content does not matter.
    writeFile(f.root.filePath(QStringLiteral("marker")), "");
    // The stand-in logger removes the marker at the first wait line, as the quitting
    // program does.
    writeFile(f.logger, "#!/bin/bash\necho \"${@: -1}\" >> \"$STANDIN_LOG\"\n"
                        "case \"${@: -1}\" in \"Checking to see if \"*) rm -f \"$MARKER\";; esac\n",
              true);
    // run() starts from this process's environment, so the logger finds the variable there.
    qputenv("MARKER", f.root.filePath(QStringLiteral("marker")).toUtf8());
    const QStringList log = f.run();
    ASSERT_GE(log.size(), 2);
    // Index 1, because the first line announces the update and waiting comes before any file is
    // touched.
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
        // The uninterrupted run serves two purposes: it supplies the finished new program and says
        // how many lines there are to be killed at.
        lines = f.run().size();
        f.waitForReadersToEnd();
        newProgram = snapshot(f.program);
    }
    // The same 16 lines that installsTheNewProgramKeepsTheOldUntilItConfirms spells out. A message
    // added to the script changes both tests.
    ASSERT_EQ(lines, 16);
    for (int killAt = 1; killAt <= lines; ++killAt) {
        SCOPED_TRACE(testing::Message() << "killed at line " << killAt);
        ScriptFixture f;
        const QStringList log = f.run(killAt);
        // Exactly killAt lines: the script was still alive to write that line and did nothing
        // visible after it.
        EXPECT_EQ(log.size(), killAt);
        EXPECT_EQ(f.exitCode, -1);
        // The next start, as the service would make it (after whatever the script
        // started has ended: the lock keeps them apart anyway).
        f.waitForReadersToEnd();
        QProcess start;
        start.start(f.program + QStringLiteral("/pellindrow"), {QStringLiteral("--config"), QStringLiteral("x.ini")});
        ASSERT_TRUE(start.waitForFinished(60000));
        f.waitForReadersToEnd();
        // Whatever the moment of death, one ordinary start has to settle the matter, either by
        // restoring the old program or by keeping the new one, and must leave no backup.
        EXPECT_TRUE(f.backups().isEmpty()) << QString::fromUtf8(start.readAllStandardError()).toStdString();
        const auto now = snapshot(f.program);
        // Which of the two it is depends on the line of the kill, so both are accepted. What must
        // not appear is a mixture, such as the new lib.so beside the old executable.
        EXPECT_TRUE(now == oldProgram || now == newProgram) << log.join('\n').toStdString();
        EXPECT_FALSE(QFileInfo::exists(f.program + "/" + kStagingFolder));
    }
}

// rsync writes each file under a temporary name and renames it; cut in the middle of
// a large file, that partial file must not be left among the program's files.
TEST(InstallerScript, aCopyCutInTheMiddleOfAFileLeavesNoPartialFile)
{
    ScriptFixture f;
    // 96 MiB keep rsync busy long enough for the partial file to be seen.
    writeFile(f.fresh + "/big.bin", QByteArray(96 * 1024 * 1024, 'b'));
    const auto before = snapshot(f.program);
    // run() cannot be used because it returns only once the script has ended, and this test has to
    // strike while it is running.
    const QString path = f.scriptFolder + QStringLiteral("/pellindrow_updater.sh");
    writeFile(path, f.script().toUtf8(), true);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("STANDIN_LOG"), f.log);
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(f.root.filePath(QStringLiteral("output.txt")));
    // A process group of its own, so that the whole install (bash, rsync) can be killed
    // at once.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    p.start(QStringLiteral("/bin/bash"), {path});
    ASSERT_TRUE(p.waitForStarted());
    // After setpgid(0, 0) the child leads its own group, whose number is the child's process id.
    const pid_t group = pid_t(p.processId());
    // The group is negated for kill(), where 0 would mean the test's own process group and -1
    // every process it may signal, so these values have to be excluded first.
    ASSERT_GT(group, 1);
    // Watched without a pause: the file is written in a few tens of milliseconds.
    const QString staging = f.program + QLatin1Char('/') + kStagingFolder;
    QDir().mkpath(staging);
    bool seen = false;
    QElapsedTimer waited;
    waited.start();
    // The time limit keeps the loop from running forever if the copy ends unseen; the assertion
    // after it then shows how far the script came.
    while (!seen && waited.elapsed() < 30000) {
        // ".big.bin.XXXXXX" beside its final name, "big.bin.XXXXXX" in a temporary folder.
        for (const QString& folder : {f.program, staging})
            for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden))
                seen = seen || name.startsWith(QLatin1String(".big.bin.")) || name.startsWith(QLatin1String("big.bin."));
    }
    ASSERT_TRUE(seen) << "rsync never wrote a partial file: " << readFile(f.log).toStdString();
    ::kill(-group, SIGKILL);
    p.waitForFinished();
    f.waitForReadersToEnd();
    QProcess start;
    start.start(f.program + QStringLiteral("/pellindrow"), {QStringLiteral("--config"), QStringLiteral("x.ini")});
    ASSERT_TRUE(start.waitForFinished(60000));
    f.waitForReadersToEnd();
    // Equality covers both demands: the old files are back, and neither big.bin nor its partial
    // file is left.
    EXPECT_EQ(snapshot(f.program), before);
    EXPECT_TRUE(f.backups().isEmpty());
}

// ---------------------------------------------------------------- start-up

namespace {

// A program folder as a cut-short install leaves it: the new version's files in place
// ("new"), and a complete backup of what it replaced ("old").
struct Interrupted {
    Interrupted()
    {
        program = dir.filePath(QStringLiteral("P"));
        backup = program + QStringLiteral("/pellindrow-20260101120000");
        writeFile(program + "/pellindrow", "new exe", true);
        writeFile(program + "/lib.so", "new lib");
        writeFile(program + "/added.txt", "only in the new version");
        writeFile(program + "/settings.ini", "untouched");
        writeFile(backup + "/pellindrow", "old exe", true);
        writeFile(backup + "/lib.so", "old lib");
        // Each item is a letter, a name and a zero byte: B for one whose old version lies in the
        // backup, N for one that only the new version has and a restore must remove. The length
        // has to be given because of the zero bytes: 12 + 8 + 11 = 31. It changes with any name in
        // the list.
        writeFile(backup + "/" + kBackupItems, QByteArray("Bpellindrow\0Blib.so\0Nadded.txt\0", 31));
        // Its presence is what counts, not its content: it says that the backup holds all that was
        // to be saved.
        writeFile(backup + "/" + kBackupCompleteMark, "");
    }
    // Adds the mark of a finished copy, holding the name of the executable that is on trial.
    // Without this call the fixture stands for an install cut short while copying.
    void installed(const QByteArray& onTrial = "pellindrow") { writeFile(backup + "/" + kInstalledMark, onTrial); }

    std::map<QString, QByteArray> oldFiles() const
    {
        // added.txt is missing because its N entry has it removed; settings.ini is in neither list
        // and must not be touched.
        return {{"pellindrow", "old exe"}, {"lib.so", "old lib"}, {"settings.ini", "untouched"}};
    }
    std::map<QString, QByteArray> newFiles() const
    {
        return {{"pellindrow", "new exe"}, {"lib.so", "new lib"}, {"added.txt", "only in the new version"},
                {"settings.ini", "untouched"}};
    }

    QTemporaryDir dir;
    QString program, backup;
};

}  // namespace

TEST(StartupRestore, whatTheNextStartDoesWithEachKindOfBackup)
{
    // The outcome depends on the marks in the backup. Without the complete mark, the backup is
    // dropped and the program left alone. With it but without the installed mark, the copy was cut
    // short and the old files return. With both, the first start is a trial, and a further start
    // without confirmation restores.
    enum Prepared { CopyCut, HalfMovedBack, Unmarked, FirstTrialStart, SecondTrialStart, OtherExecutable, RollBackAsked };
    const struct {
        const char* name;
        Prepared prepared;
        bool restored, onTrial;
    } cases[] = {
        {"cut while the new files were copied", CopyCut, true, false},
        {"cut while moving back", HalfMovedBack, true, false},
        {"backup never marked", Unmarked, false, false},
        {"first start after the install", FirstTrialStart, false, true},
        {"a second start without confirming", SecondTrialStart, true, false},
        {"installed for another executable", OtherExecutable, true, false},
        {"the script asks for a roll-back", RollBackAsked, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupted s;
        switch (c.prepared) {
        case CopyCut:
        case RollBackAsked:
            // On disk this is the same state as FirstTrialStart. Only the second argument of
            // RestoreInterruptedUpdate, true for this row, turns the trial into a restore.
            if (c.prepared == RollBackAsked)
                s.installed();
            break;
        case HalfMovedBack:
            // lib.so was moved back already; the executable was not.
            QFile::remove(s.program + "/lib.so");
            // QFile::rename does not overwrite, hence the removal before it. The backup now lacks
            // a file that its list still names; the restore must take that as already done and not
            // as a failure.
            QFile::rename(s.backup + "/lib.so", s.program + "/lib.so");
            break;
        case Unmarked:
            QFile::remove(s.backup + "/" + kBackupCompleteMark);
            break;
        case FirstTrialStart:
            s.installed();
            break;
        case SecondTrialStart:
            s.installed();
            // One trial start is on record, so the start made by this test is the second.
            writeFile(s.backup + "/" + kTrialStarts, "1");
            break;
        case OtherExecutable:
            // The name differs from the executable being started, so no trial can take place and
            // the old files are put back.
            s.installed("pellindrow-renamed");
            break;
        }
        // Includes the backup's own files, which are filtered out again further down.
        const auto newBefore = snapshot(s.program);
        const RestoreOutcome outcome = RestoreInterruptedUpdate(s.program + "/pellindrow", c.prepared == RollBackAsked);
        EXPECT_EQ(outcome.restored, c.restored) << outcome.lines.join('\n').toStdString();
        EXPECT_FALSE(outcome.failed);
        EXPECT_EQ(outcome.trialBackup.isEmpty(), !c.onTrial);
        if (c.onTrial) {
            // The start has been counted, so if the program ended now without confirming, the next
            // one would be in the SecondTrialStart state.
            EXPECT_EQ(readFile(s.backup + "/" + kTrialStarts), "1");
            EXPECT_EQ(readFile(s.program + "/pellindrow"), "new exe");
            // Confirming ends it: the backup goes, the new files stay.
            EXPECT_TRUE(ConfirmTrial(outcome.trialBackup));
            EXPECT_FALSE(QFileInfo::exists(s.backup));
            EXPECT_EQ(snapshot(s.program), s.newFiles());
            continue;
        }
        EXPECT_FALSE(QFileInfo::exists(s.backup));
        if (c.restored) {
            EXPECT_EQ(snapshot(s.program), s.oldFiles());
            // Snapshots compare content only, so the execute bit needs a check of its own.
            EXPECT_TRUE(QFileInfo(s.program + "/pellindrow").isExecutable());
        } else {
            auto expected = newBefore;
            // Drops the entries below the backup folder, such as
            // "pellindrow-20260101120000/lib.so"; the executable "pellindrow" has no hyphen and
            // stays. erase() already returns the next element, so the loop header does not
            // advance.
            for (auto it = expected.begin(); it != expected.end();)
                it = it->first.startsWith(QLatin1String("pellindrow-")) ? expected.erase(it) : std::next(it);
            EXPECT_EQ(snapshot(s.program), expected);
        }
        // A second call finds nothing left to do and says nothing, so an ordinary start stays
        // silent.
        EXPECT_TRUE(RestoreInterruptedUpdate(s.program + "/pellindrow").lines.isEmpty());
    }
}

TEST(StartupRestore, aBackupFromBeforeTheItemListIsMovedBackWhole)
{
    Interrupted s;
    // Without the list nothing says that added.txt came with the new version, so the test asks
    // only for the files that the backup holds.
    QFile::remove(s.backup + "/" + kBackupItems);
    const RestoreOutcome outcome = RestoreInterruptedUpdate(s.program + "/pellindrow");
    EXPECT_TRUE(outcome.restored);
    EXPECT_EQ(readFile(s.program + "/pellindrow"), "old exe");
    EXPECT_EQ(readFile(s.program + "/lib.so"), "old lib");
    EXPECT_FALSE(QFileInfo::exists(s.backup));
}

// Two readers from one folder never run at once: the second waits for the first.
TEST(SingleInstance, aSecondReaderWaitsForTheFirstToEnd)
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("P/pellindrow"));
    // "hang" keeps the first reader alive, and with it the lock, until the test kills it.
    writeFile(program, standin("1.0", "hang"), true);
    const QString record = dir.filePath(QStringLiteral("record"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Sends the records of both processes to one file, where their order can be seen.
    env.insert(QStringLiteral("STANDIN_RECORD"), record);
    QProcess first, second;
    first.setProcessEnvironment(env);
    second.setProcessEnvironment(env);
    first.start(program, {QStringLiteral("first")});
    // The second reader may start only after the first has recorded itself; otherwise either of
    // them could get the lock.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readFile(record).contains("first"); }, 20000));
    second.start(program, {QStringLiteral("second")});
    ASSERT_TRUE(second.waitForStarted());
    // The second one says that it waits (on standard error) before it records anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.readAllStandardError().contains("waiting for the reader"); }, 20000));
    EXPECT_FALSE(readFile(record).contains("second"));
    // The kernel releases a lock when its process ends, even by SIGKILL, so the second reader must
    // get on without any help from the first.
    first.kill();
    first.waitForFinished();
    EXPECT_TRUE(QTest::qWaitFor([&] { return readFile(record).contains("second"); }, 20000));
    // It hangs as well once it has the lock, so it would not end by itself.
    second.kill();
    second.waitForFinished();
}

TEST(TemporaryItems, aMissingTemporaryFolderGivesNothingRatherThanTheRootFolder)
{
    QTemporaryDir dir;
    const QString notAFolder = dir.filePath(QStringLiteral("a-file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    const QByteArray old = qgetenv("TMPDIR");
    // Two ways in which no folder can be made: the parent does not exist, or it is a plain file.
    for (const QString& tmp : {dir.filePath(QStringLiteral("missing")), notAFolder}) {
        SCOPED_TRACE(tmp.toStdString());
        qputenv("TMPDIR", QFile::encodeName(tmp));
        // Failure must give an empty text without any slash; a caller that added to "/" would be
        // working in the root folder.
        const QString folder = GetTemporaryFolder();
        const QString name = TemporaryName(QStringLiteral("pellindrow-notes-XXXXXX.html"));
        EXPECT_TRUE(folder.isEmpty()) << folder.toStdString();
        EXPECT_TRUE(name.isEmpty()) << name.toStdString();
        // The check protects the working folder: QDir made from an empty string means the current
        // directory, and removeRecursively() would delete that.
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
    }
    // Put back before the last part, so that nothing after the loop works with a TMPDIR that leads
    // nowhere.
    qputenv("TMPDIR", old);
    // The reader's own folder is made for its owner alone, and used.
    const QString own = dir.filePath(QStringLiteral("home/Pellindrow/update"));
    // Neither home nor Pellindrow exists yet, so the missing parents have to be made too. The
    // result is a new folder directly inside the given one, not the given one itself.
    const QString folder = GetTemporaryFolder(own);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    // Canonical paths are compared because the temporary folder may itself be reached through a
    // link.
    EXPECT_EQ(QFileInfo(folder).dir().canonicalPath(), QDir(own).canonicalPath());
    EXPECT_EQ(QFile::permissions(own) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
}
