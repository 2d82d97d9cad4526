#pragma once
// Download checks, the hand-over to the installer script, and what the reader does at
// its start about an install (RestoreInterruptedUpdate).
//
// An install keeps the old program until the new one has shown that it runs: the
// script copies every item the new version replaces (and both executables) into a
// backup folder next to the program, syncs it and marks it complete; copies the new
// files in (rsync's partial files go to a staging folder, never the program folder);
// syncs, marks the backup "installed" and starts the new program. The new program
// confirms once its main window is up (ConfirmRunning): it removes the backup. A new
// program that ends, crashes or does not confirm within update/confirm_seconds is
// rolled back by the script (through the old program kept in the backup), or by the
// next start, whichever comes first.
//
// What a power cut or kill leaves behind at each step, and what the next start does:
//
//   step                                  | program folder        | backup folder              | next start
//   --------------------------------------+-----------------------+----------------------------+--------------------------
//   waiting for the old program to quit   | old, complete         | none                       | nothing to do
//   copying items and executables aside   | old, complete (copied,| partial, no mark           | backup deleted
//                                         | never moved)          |                            |
//   backup synced and marked complete     | old, complete         | complete, marked           | backup moved back, deleted
//   copying the new files in (rsync)      | mix, each file whole; | complete, marked           | backup moved back, deleted,
//                                         | partials in staging   |                            | staging deleted, old run
//   new files synced, marked installed    | new, complete         | complete, marked installed | first start: the new program
//                                         |                       |                            | on trial; a later one: rolled
//                                         |                       |                            | back, old run --update-fail
//   confirmed: mark removed first         | new, complete         | partial, no mark           | backup deleted
//
// Moving back is a rename of each item (no copy, so a full disk cannot stop it), and
// a move that was cut short is finished by the next start: the backup keeps its mark
// until every item is back and synced. So the next start always runs one complete
// program, old or new, and leaves at most one copy of it.

#include "update/UpdateInfo.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace pellindrow::Updater {

// Where the installer finds its tools and folders, and the limits of a download; the
// defaults are the system's (the reader fills them from its settings, AppUpdate.cpp).
struct InstallTools {
    QString logger = QStringLiteral("/usr/bin/logger");
    QString nohup = QStringLiteral("/usr/bin/nohup");
    // Where the detached script and the program it starts write their output; empty:
    // where this program writes its own.
    QString scriptOutput = QStringLiteral("/dev/null");
    // The reader's own folder for downloads, unpacked releases and the script; empty:
    // the system's temporary folder.
    QString workFolder;
    // An archive whose build declares no size is given up past this.
    qint64 maxArchiveBytes = 256LL * 1024 * 1024;
    // The whole download, and the least it must bring in every speed window.
    int downloadDeadlineSeconds = 1800;
    qint64 minBytesPerSecond = 1024;
    int speedWindowSeconds = 60;
    // A build checked by MD5 alone (documents from before SHA-256) is accepted.
    bool allowMd5Only = false;
    // How long the new program has to confirm before the script rolls it back.
    int confirmSeconds = 600;
};

// ---- Digests ----
// Hex MD5 / SHA-256 of a file; empty for a missing or unreadable file.
QString HashOfFile(const QString& path);
QString Sha256OfFile(const QString& path);
// Compares the archive against the build's digests, letter case ignored: SHA-256 must
// be there and match, unless `allowMd5Only` (then MD5 alone will do); MD5 must match
// whenever the build carries it.
bool DigestsMatch(const QString& archive, const BinaryInformation& build, bool allowMd5Only = false);

// ---- Space ----
// Bytes free for this user on the file system that holds `path` (or its nearest
// existing parent); -1 when that cannot be told.
qint64 FreeBytes(const QString& path);
// Bytes that the files below `path` (or the file itself) hold.
qint64 SizeOnDisk(const QString& path);

// ---- Files ----
// A free name made from `pattern` (its XXXXXX replaced) in `folder` (the system's
// temporary folder when empty); empty when that folder is missing or unusable.
QString TemporaryName(const QString& pattern, const QString& folder = {});
QString GetTemporaryFolder(const QString& folder = {});
bool DeleteRecursive(const QString& path);
void DeleteDSStoreRecursive(const QString& folder);
bool IsWriteableRecursive(const QString& folder);
// The first item of an unpacked folder whose name begins with neither "." nor "_".
QString FirstReleaseItem(const QString& folder);

// ---- The installer script ----
QString ShellQuote(const QString& text);
QString ShellPathQuote(const QString& path);
QString ArrayToShellScript(const QStringList& items, const QString& name);
QStringList GetManifest(const QString& folder, const QString& executableName);
QString GetAppVersionForScript();

struct ScriptValues {
    QString appExecutable;      // the running program's executable (full path)
    QString newAppFolder;       // the unpacked folder that holds the new program
    QString newExecutableName;
    QString scriptFolder;
    QString downloadFolder;     // removed with the script folder at the end; may be empty
    QString markerFile;         // exists while the old program runs
    QString logger = InstallTools{}.logger;
    int confirmSeconds = InstallTools{}.confirmSeconds;
    // Passed again to the program the script starts (its settings file, for one).
    QStringList appArguments;
};
// The script text, LF line endings, every inserted value single-quoted.
QString BuildInstallerScript(const ScriptValues& values);

// Names the script and the start-up share. The backup folder is the executable's name,
// "-" and a time stamp (YYYYMMDDhhmmss), next to the executable.
inline constexpr const char* kBackupCompleteMark = ".pellindrow-backup-complete";  // all copied and synced
inline constexpr const char* kInstalledMark = ".pellindrow-installed";             // new files in and synced
inline constexpr const char* kBackupItems = ".pellindrow-backup-items";            // what the install touches
inline constexpr const char* kTrialStarts = ".pellindrow-trial-starts";            // starts of the new program
inline constexpr const char* kStagingFolder = ".pellindrow-staging";               // rsync's partial files

// The hand-over from the running program to the installer script: released when the
// program quits, it writes the script and starts it detached.
class UpdateInitiater : public QObject {
    Q_OBJECT
public:
    UpdateInitiater(QString replacementFolder, QString replacementExecutable, InstallTools tools = {});
    ~UpdateInitiater() override;

    QString ReplacementAppFolder;
    QString ReplacementExecutableName;
    // The download's own folder (holding the unpacked program): the script removes it
    // once it has copied the program, whatever the outcome.
    QString DownloadFolder;
    // The running program's executable and the arguments it was started with; the
    // process's own by default.
    QString AppExecutable;
    QStringList AppArguments;

    void Cancel() { ReplacementAppFolder.clear(); }
    // Only an initiater handed over for the program's end (StartUpdate) runs the
    // script when released; one dropped on the way never touches the program.
    bool Armed = false;
    // Writes and starts the script. Returns an error text for the operator, or empty.
    QString RunScript();

    // Where a message for the operator goes when the script cannot be started at the
    // program's end (a message box in the reader). Main thread.
    class MessageHost {
    public:
        virtual ~MessageHost() = default;
        virtual void ShowInstallMessage(const QString& message) = 0;
    };
    MessageHost* messageHost = nullptr;

private:
    InstallTools tools_;
};

// ---- Start-up ----
struct RestoreOutcome {
    // Lines for the journal (one per backup found); empty when there was nothing.
    QStringList lines;
    // Program files were moved back: the program on disk is the old one again.
    bool restored = false;
    // A backup could not be put back completely; it stays marked for the next start.
    bool failed = false;
    // The new program is on trial: the backup stays until ConfirmRunning.
    QString trialBackup;
};
// Looks for backups next to `executable` (see the table at the top) and does what the
// table says. `forceRollBack`: an installed backup is rolled back even on its first
// start (the script asks for that when the new program failed).
RestoreOutcome RestoreInterruptedUpdate(const QString& executable, bool forceRollBack = false);
// The new program has shown that it runs: its backup goes (mark first). True when
// there was a trial backup and it is gone.
bool ConfirmTrial(const QString& backup);

}  // namespace pellindrow::Updater
