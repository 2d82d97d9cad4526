// The install fault run: installs of good, broken-executable, missing-executable and
// full-disk releases into a program folder on a small file system of its own, each cut
// by SIGKILL of the whole install (the script, its copies and syncs, the readers it
// starts) at a random instant, followed by the next start, as the service would make
// it (again while the program on disk does not come up, as systemd restarts it). After
// every case: the program folder holds one complete release, old or new (a broken one
// never stays), a start ends well, no backup or staging folder is left, and the file
// system's free space is what a clean install of that release leaves.
//
//   pellindrow-install-faultrun [--installs N] [--seed S] [--disk-mb M]
//
// Runs as root: the small file system is a tmpfs in a mount namespace of its own,
// which goes with the process. Prints the count of each outcome; exits 1 on any case
// that broke the rules above, 77 when it cannot mount.

#include "base/Clock.h"
#include "update/Archive.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace pellindrow;
using namespace pellindrow::Updater;

namespace {

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    return true;
}

// Relative path -> content of every file below `folder`; the readers' lock aside.
std::map<QString, QByteArray> snapshot(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QStringList pending{QString()};
    while (!pending.isEmpty()) {
        const QString rel = pending.takeFirst();
        const QDir dir(folder + QLatin1Char('/') + rel);
        for (const QFileInfo& info : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            const QString name = rel.isEmpty() ? info.fileName() : rel + QLatin1Char('/') + info.fileName();
            if (name == QLatin1String(".pellindrow.lock"))
                continue;
            if (info.isDir() && !info.isSymLink())
                pending.append(name), files[name + QLatin1Char('/')] = "<folder>";
            else
                files[name] = readFile(info.filePath());
        }
    }
    return files;
}

qint64 freeBytes(const QString& path)
{
    struct statvfs s {};
    return statvfs(QFile::encodeName(path).constData(), &s) == 0 ? qint64(s.f_bavail) * qint64(s.f_frsize) : -1;
}

// Spawns `argv` in a process group of its own; its output goes to `output`.
pid_t spawn(const std::vector<std::string>& argv, const QString& output, const std::vector<std::string>& extraEnv = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray out = QFile::encodeName(output);
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> env;
    for (std::string& e : envStrings)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Reaps every descendant that has ended (this process is their subreaper).
void reapAll(bool block)
{
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, block ? 0 : WNOHANG);
        if (pid <= 0)
            return;
    }
}

enum Kind { Good, BrokenExecutable, MissingExecutable, FullDisk };
const char* kKindNames[] = {"good", "broken executable", "missing executable", "full disk"};

struct Release {
    std::map<QString, QByteArray> files;  // relative path -> content
};

struct Run {
    QString disk, program, work;
    QByteArray standin;
    Release oldRelease;
    std::map<Kind, Release> newReleases;
    qint64 freeWithOld = -1, freeWithNew = -1;
    std::mt19937 random;
    int failures = 0;
};

QByteArray marked(const QByteArray& standin, const char* version, const char* behaviour)
{
    return standin + "\nPELLINDROW-STANDIN " + version + ' ' + behaviour + '\n';
}

void place(const QString& folder, const Release& release)
{
    QDir(folder).removeRecursively();
    for (const auto& [path, content] : release.files)
        writeFile(folder + QLatin1Char('/') + path, content, path == QLatin1String("pellindrow"));
}

struct CaseResult {
    QString release;   // "old", "new" or "broken"
    QString outcome;
    bool ok = true;
    QString why;
};

// One install of `kind`, cut at `killAfterMs` (or never, when negative), then started
// until a start ends well.
CaseResult runCase(Run& r, Kind kind, int index, int killAfterMs)
{
    CaseResult result;
    auto fail = [&](const QString& why) {
        result.ok = false;
        result.why += why + QStringLiteral("; ");
    };
    place(r.program, r.oldRelease);
    const QString caseDir = r.work + QStringLiteral("/case%1").arg(index);
    QDir(caseDir).removeRecursively();
    const QString fresh = caseDir + QStringLiteral("/download/decompressed/Pellindrow");
    place(fresh, r.newReleases[kind]);
    const QString record = caseDir + QStringLiteral("/launched");
    const QString output = caseDir + QStringLiteral("/output.txt");

    // The disk is filled so that the release fits neither the backup and the copy
    // together, nor (at random) even the backup alone.
    const QString filler = r.disk + QStringLiteral("/filler");
    if (kind == FullDisk) {
        const qint64 free = freeBytes(r.disk);
        const qint64 keep = std::uniform_int_distribution<qint64>(0, SizeOnDisk(fresh) + SizeOnDisk(r.program) / 2)(r.random);
        QFile f(filler);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(std::max<qint64>(0, free - keep), 'f'));
    }
    const qint64 freeBefore = freeBytes(r.disk);

    // The hand-over the reader makes, with the check it makes first.
    bool installed = false;
    if (!ExecutableProblem(fresh + QStringLiteral("/pellindrow")).isEmpty()) {
        result.outcome = QStringLiteral("refused before the install");
    } else {
        ScriptValues v;
        v.appExecutable = r.program + QStringLiteral("/pellindrow");
        v.newAppFolder = fresh;
        v.newExecutableName = QStringLiteral("pellindrow");
        v.scriptFolder = caseDir + QStringLiteral("/script");
        v.downloadFolder = caseDir + QStringLiteral("/download");
        v.markerFile = caseDir + QStringLiteral("/marker");
        v.logger = r.work + QStringLiteral("/logger");
        v.confirmSeconds = 5;
        v.appArguments = {QStringLiteral("--config"), QStringLiteral("reader.ini")};
        const QString script = v.scriptFolder + QStringLiteral("/pellindrow_updater.sh");
        writeFile(script, BuildInstallerScript(v).toUtf8(), true);
        const pid_t pid = spawn({"/bin/bash", QFile::encodeName(script).toStdString()}, output,
                                {"STANDIN_LOG=" + QFile::encodeName(caseDir + QStringLiteral("/steps.txt")).toStdString(),
                                 "STANDIN_RECORD=" + QFile::encodeName(record).toStdString()});
        installed = pid > 0;
        if (pid <= 0) {
            std::printf("install fault run: the script could not be started\n");
            std::exit(1);
        }
        if (killAfterMs >= 0) {
            Clock::instance().sleepMs(killAfterMs);
            kill(-pid, SIGKILL);
        }
        // The script, and whatever it started, to their end.
        int status = 0;
        waitpid(pid, &status, 0);
        if (killAfterMs >= 0)
            kill(-pid, SIGKILL);
        else
            for (int i = 0; i < 200 && kill(-pid, 0) == 0; ++i) {
                reapAll(false);
                Clock::instance().sleepMs(50);
            }
        kill(-pid, SIGKILL);
        reapAll(false);
    }
    Q_UNUSED(installed);

    // The next start, and more while the program on disk does not come up.
    int starts = 0;
    bool up = false;
    for (; starts < 3 && !up; ++starts) {
        const pid_t pid = spawn({QFile::encodeName(r.program + QStringLiteral("/pellindrow")).toStdString(), "--config",
                                 "reader.ini"},
                                output, {"STANDIN_RECORD=" + QFile::encodeName(record).toStdString()});
        if (pid <= 0)
            break;
        int status = 0;
        waitpid(pid, &status, 0);
        up = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        reapAll(false);
    }
    if (!up)
        fail(QStringLiteral("no start came up in %1 tries").arg(starts));

    const auto now = snapshot(r.program);
    std::map<QString, QByteArray> oldFiles = r.oldRelease.files, newFiles;
    // A release's folders appear in the snapshot too.
    auto withFolders = [](std::map<QString, QByteArray> files) {
        for (const auto& [path, content] : std::map<QString, QByteArray>(files))
            for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1))
                files[path.left(slash + 1)] = "<folder>";
        return files;
    };
    oldFiles = withFolders(oldFiles);
    for (const auto& [path, content] : r.newReleases[Good].files)
        newFiles[path] = content;
    // What a new release installs over the old: the old files it leaves stay.
    for (const auto& [path, content] : r.oldRelease.files)
        if (!newFiles.count(path))
            newFiles[path] = content;
    newFiles = withFolders(newFiles);
    const bool isOld = now == oldFiles;
    const bool isNew = kind == Good && now == newFiles;
    result.release = isOld ? QStringLiteral("old") : isNew ? QStringLiteral("new") : QStringLiteral("mixed");
    if (!isOld && !isNew)
        fail(QStringLiteral("the program folder holds neither release (%1 entries)").arg(now.size()));

    // Free space as a clean install of that release leaves it.
    QFile::remove(filler);
    const qint64 freeAfter = freeBytes(r.disk);
    const qint64 expected = isNew ? r.freeWithNew : r.freeWithOld;
    if (freeAfter != expected)
        fail(QStringLiteral("free space %1 bytes, a clean install leaves %2").arg(freeAfter).arg(expected));
    Q_UNUSED(freeBefore);

    const QStringList lines = QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool putBack = lines.join(QLatin1Char('\n')).contains(QStringLiteral("update failed, old version restored"));
    if (result.outcome.isEmpty()) {
        if (isNew)
            result.outcome = QStringLiteral("new version installed");
        else if (putBack)
            result.outcome = QStringLiteral("old version, started told the update failed");
        else
            result.outcome = QStringLiteral("old version, cut before anything changed");
    }
    result.outcome += QStringLiteral(", %1 start%2").arg(starts).arg(starts == 1 ? "" : "s");
    QDir(caseDir).removeRecursively();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    int installs = 200;
    unsigned seed = 1;
    int diskMb = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--installs")
            installs = std::atoi(argv[i + 1]);
        else if (a == "--seed")
            seed = unsigned(std::atoi(argv[i + 1]));
        else if (a == "--disk-mb")
            diskMb = std::atoi(argv[i + 1]);
    }

    // A small file system that goes with this process.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("install fault run: no mount namespace (%s); it needs root\n", std::strerror(errno));
        return 77;
    }
    char workTemplate[] = "/tmp/pellindrow-install-faultrun-XXXXXX";
    if (!mkdtemp(workTemplate))
        return 1;
    Run r;
    r.work = QString::fromLocal8Bit(workTemplate);
    r.disk = r.work + QStringLiteral("/disk");
    QDir().mkpath(r.disk);
    const std::string size = "size=" + std::to_string(diskMb) + "m";
    if (mount("tmpfs", QFile::encodeName(r.disk).constData(), "tmpfs", 0, size.c_str()) != 0) {
        std::printf("install fault run: no tmpfs (%s); it needs root\n", std::strerror(errno));
        return 77;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    r.program = r.disk + QStringLiteral("/opt/Pellindrow");
    r.random.seed(seed);

    // The stand-in reader, stripped to what a board would carry.
    const QString standin = QFileInfo(QString::fromLocal8Bit(argv[0])).absolutePath() + QStringLiteral("/update_standin_reader");
    const QString stripped = r.work + QStringLiteral("/standin");
    const pid_t strip = spawn({"/usr/bin/strip", "-o", QFile::encodeName(stripped).toStdString(),
                               QFile::encodeName(standin).toStdString()},
                              r.work + QStringLiteral("/strip.txt"));
    waitpid(strip, nullptr, 0);
    r.standin = readFile(stripped);
    if (r.standin.isEmpty()) {
        std::printf("install fault run: no stand-in reader at %s\n", qPrintable(standin));
        return 1;
    }
    writeFile(r.work + QStringLiteral("/logger"), "#!/bin/bash\necho \"${@: -1}\" >> \"$STANDIN_LOG\"\n", true);

    auto bytes = [](int n, char c) { return QByteArray(n, c); };
    r.oldRelease.files = {{"pellindrow", marked(r.standin, "1.0", "confirm")},
                          {"data/a.bin", bytes(200000, 'a')},
                          {"data/b.bin", bytes(100000, 'b')},
                          {"config.txt", "old config"}};
    Release good;
    good.files = {{"pellindrow", marked(r.standin, "2.0", "confirm")},
                  {"data/a.bin", bytes(250000, 'A')},
                  {"lib.so", bytes(300000, 'L')},
                  {"config.txt", "new config"}};
    Release broken = good;
    broken.files["pellindrow"] = marked(r.standin, "2.0", "crash");
    Release missing = good;
    missing.files.erase(QStringLiteral("pellindrow"));
    missing.files["pellindrow.sh"] = "#!/bin/sh\n";
    r.newReleases = {{Good, good}, {BrokenExecutable, broken}, {MissingExecutable, missing}, {FullDisk, good}};

    // Free space with each release installed cleanly: the new one's files over the old
    // one's (the old files it does not bring stay).
    Release installedNew = r.oldRelease;
    for (const auto& [path, content] : good.files)
        installedNew.files[path] = content;
    place(r.program, installedNew);
    r.freeWithNew = freeBytes(r.disk);
    place(r.program, r.oldRelease);
    r.freeWithOld = freeBytes(r.disk);

    // How long an uncut install of each kind takes: the kill instants are drawn over
    // that span.
    std::map<Kind, qint64> duration;
    int failures = 0;
    for (Kind kind : {Good, BrokenExecutable, MissingExecutable, FullDisk}) {
        const qint64 start = Clock::instance().nowMs();
        const CaseResult c = runCase(r, kind, 0, -1);
        duration[kind] = std::max<qint64>(50, Clock::instance().nowMs() - start);
        std::printf("uncut %-20s %s (%lld ms)\n", kKindNames[kind], qPrintable(c.outcome), static_cast<long long>(duration[kind]));
        if (!c.ok) {
            ++failures;
            std::printf("  BROKE THE RULES: %s\n", qPrintable(c.why));
        }
    }

    std::map<QString, int> counts;
    for (int i = 1; i <= installs; ++i) {
        const Kind kind = Kind((i - 1) % 4);
        const int killAfter = std::uniform_int_distribution<int>(0, int(duration[kind] * 12 / 10))(r.random);
        const CaseResult c = runCase(r, kind, i, killAfter);
        ++counts[QStringLiteral("%1: %2").arg(QLatin1String(kKindNames[kind]), c.outcome)];
        if (!c.ok) {
            ++failures;
            std::printf("install %d (%s, killed after %d ms) BROKE THE RULES: %s\n", i, kKindNames[kind], killAfter,
                        qPrintable(c.why));
        }
    }
    std::printf("\n%d installs, each killed at a random instant, then started:\n", installs);
    for (const auto& [outcome, n] : counts)
        std::printf("  %5d  %s\n", n, qPrintable(outcome));
    std::printf("  %5d  broke the rules (a mixed or broken program, a failed start, leftovers, lost space)\n", failures);
    umount2(QFile::encodeName(r.disk).constData(), MNT_DETACH);
    QDir(r.work).removeRecursively();
    return failures == 0 ? 0 : 1;
}
