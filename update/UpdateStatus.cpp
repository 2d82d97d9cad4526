/*
 * Settles the state an update left behind before the program proper starts, and reports it
 * afterwards. BeforeStart takes a per-program lock, lets RestoreInterruptedUpdate repair the
 * folder, and then either replaces the process with the restored program or strips the update
 * options from the command line. What it learns stays in three function-local statics that have no
 * locking of their own. ReportStartup later hands the queued lines to a log callback,
 * StartupStatusText gives the outcome, and ConfirmRunning ends the trial of a new version.
 * BeforeStart must therefore run first, before other code reads the arguments.
 */
#include "update/UpdateStatus.h"

#include "base/Clock.h"
#include "base/SystemJournal.h"
#include "base/Log.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pellindrow::Updater {

namespace {

QString& statusText()
{
    static QString text;
    return text;
}

// Lines said before a log callback exists; ReportStartup empties the list.
QStringList& pendingLines()
{
    static QStringList lines;
    return lines;
}

// The backup of an install whose new program runs now, on trial.
QString& trialBackup()
{
    static QString backup;
    return backup;
}

// Writes the line at once as well as queuing it, because the queue is lost when runInstead
// replaces or ends the process.
void say(const QString& line, LogPriority priority = LogPriority::Info)
{
    writeDiagnostic(priority, line);
    pendingLines().append(line);
}

// Matches whole arguments at any position. Such a call skips the lock and the restore, so
// `--version` answers at once even while another reader holds the lock.
bool informationOnly(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (const char* option : {"--version", "-v", "--help", "-h", "--help-all"})
            if (std::strcmp(argv[i], option) == 0)
                return true;
    return false;
}

// Held for the life of the process; closed across exec, so a restored program takes
// it afresh. A lock on a file beside the executable: the old and the new reader of an
// update run from the same folder.
bool takeLock(const std::filesystem::path& program)
{
    // For /opt/p/reader the lock is /opt/p/.reader.lock.
    const std::filesystem::path lock = program.parent_path() / ("." + program.filename().string() + ".lock");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        say(QStringLiteral("update: the lock file %1 cannot be opened (%2); starting without it")
                .arg(QString::fromStdString(lock.string()), QString::fromLocal8Bit(std::strerror(errno))),
            LogPriority::Warning);
        return true;
    }
    bool told = false;
    // The lock is tried before each wait is counted, so a limit of 300 ms would give four tries,
    // at 0, 100, 200 and 300. The descriptor stays open on success, since closing it would release
    // the lock.
    for (int waited = 0;; waited += 100) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // Held by another process or interrupted by a signal: both are worth another try. Any
        // other error ends the loop, and the program starts unlocked.
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (waited >= kLockWaitMs) {
            say(QStringLiteral("update: another reader still runs from this folder after %1 s; this one ends")
                    .arg(kLockWaitMs / 1000),
                LogPriority::Error);
            ::close(fd);
            return false;
        }
        if (!told) {
            say(QStringLiteral("update: waiting for the reader that still runs from this folder to end"));
            told = true;
        }
        Clock::instance().sleepMs(100);
    }
    say(QStringLiteral("update: the lock file cannot be locked (%1); starting without it")
            .arg(QString::fromLocal8Bit(std::strerror(errno))),
        LogPriority::Warning);
    return true;
}

[[noreturn]] void runInstead(const std::string& program, const std::vector<std::string>& arguments)
{
    // The pointers refer into `program` and `arguments`, which must stay unchanged until execv;
    // the list has to end in a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    say(QStringLiteral("update: %1 could not be started: %2")
            .arg(QString::fromStdString(program), QString::fromLocal8Bit(std::strerror(errno))),
        LogPriority::Error);
    // Reached only when execv failed; leaves without running destructors or exit handlers.
    std::_Exit(127);
}

}  // namespace

// Returns false only when the lock wait ran out; the caller must then end, and the arguments are
// still untouched.
bool BeforeStart(int& argc, char** argv)
{
    const bool rollBack = argc >= 3 && std::strcmp(argv[1], "--update-rollback") == 0;
    if (!informationOnly(argc, argv) || rollBack) {
        std::error_code ec;
        const std::filesystem::path program =
            rollBack ? std::filesystem::path(argv[2]) : std::filesystem::read_symlink("/proc/self/exe", ec);
        // When the program's own path cannot be read, both lock and restore are skipped and the
        // start goes on.
        if (!ec && !program.empty()) {
            if (!takeLock(program))
                return false;
            const RestoreOutcome outcome = RestoreInterruptedUpdate(QString::fromStdString(program.string()), rollBack);
            for (const QString& line : outcome.lines)
                say(line, outcome.failed ? LogPriority::Error : LogPriority::Info);
            trialBackup() = outcome.trialBackup;
            // The files on disk are the old program again: run that one, told that the
            // update failed (once: a restored program that restores again runs on).
            if (rollBack || (outcome.restored && !std::getenv("PELLINDROW_RESTORED"))) {
                setenv("PELLINDROW_RESTORED", "1", 1);
                std::vector<std::string> arguments;
                bool failSaid = false;
                for (int i = rollBack ? 3 : 1; i < argc; ++i) {
                    failSaid = failSaid || std::strcmp(argv[i], "--update-fail") == 0;
                    // Drops the success option with its value, since the restored program must
                    // report a failure: `--update-success 1.2 book` becomes `--update-fail book`.
                    if (std::strcmp(argv[i], "--update-success") == 0 && i + 1 < argc) {
                        ++i;
                        continue;
                    }
                    arguments.emplace_back(argv[i]);
                }
                if (!failSaid)
                    arguments.insert(arguments.begin(), "--update-fail");
                runInstead(program.string(), arguments);
            }
        }
    }
    // Cleared so that processes started later do not inherit the mark and skip their own handover.
    unsetenv("PELLINDROW_RESTORED");

    // Compacts argv in place; `out` never passes `i`, so no unread argument is overwritten.
    // `reader --update-success 1.2 book` becomes `reader book` with argc 2. A final
    // `--update-success` without a value is kept as an ordinary argument.
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--update-success") == 0 && i + 1 < argc) {
            statusText() = QStringLiteral("updated from %1").arg(QString::fromLocal8Bit(argv[++i]));
            say(QStringLiteral("update: ") + statusText());
        } else if (std::strncmp(a, "--update-success=", 17) == 0) {
            statusText() = QStringLiteral("updated from %1").arg(QString::fromLocal8Bit(a + 17));
            say(QStringLiteral("update: ") + statusText());
        } else if (std::strcmp(a, "--update-fail") == 0) {
            statusText() = QStringLiteral("update failed, old version restored");
            say(QStringLiteral("update: ") + statusText(), LogPriority::Warning);
        } else {
            argv[out++] = argv[i];
        }
    }
    argv[out] = nullptr;
    argc = out;
    return true;
}

void ReportStartup(const std::function<void(const QString&)>& debugMsg)
{
    for (const QString& line : pendingLines())
        debugMsg(line);
    pendingLines().clear();
}

QString StartupStatusText()
{
    return statusText();
}

// Call once the program is up. A failed version record is only logged and does not hold back the
// trial's confirmation.
void ConfirmRunning(const QString& highestVersionFile)
{
    if (!highestVersionFile.isEmpty() && !RecordVersionRun(highestVersionFile, AppVersionString()))
        JournalMsg(QStringLiteral("update: the version run cannot be recorded in %1").arg(highestVersionFile),
                   LogPriority::Warning);
    if (trialBackup().isEmpty())
        return;
    if (ConfirmTrial(trialBackup()))
        JournalMsg(QStringLiteral("update: version %1 is up; the old version's backup was removed").arg(AppVersionString()),
                   LogPriority::Info);
    else
        JournalMsg(QStringLiteral("update: the old version's backup %1 could not be removed").arg(trialBackup()));
    // Cleared even when removal failed, so a second call does not try again.
    trialBackup().clear();
}

}  // namespace pellindrow::Updater
