#pragma once
// Download checks, unpacking and the hand-over to the installer script.
//
// What a power cut or kill leaves behind at each step of the installer script, and
// what the next start of the reader does about it (RestoreInterruptedUpdate):
//
//   step                                   | program folder          | backup folder          | next start
//   ---------------------------------------+-------------------------+------------------------+-------------------------
//   waiting for the old program to quit    | old, complete           | empty, no mark         | backup deleted
//   copying items/executable into backup   | old, complete (copied,  | partial, no mark       | backup deleted
//                                          | never moved)            |                        |
//   backup marked complete                 | old, complete           | complete, marked       | backup copied back, deleted
//   copying the new files in (rsync)       | mix, each file whole    | complete, marked       | backup copied back, deleted,
//                                          |                         |                        | the restored program re-run
//   removing the backup (mark goes first)  | new, complete           | partial, no mark       | backup deleted
//   launching / removing the temp folder   | new, complete           | none                   | nothing to do
//
// So the next start always runs a complete program, old or new.

#include "update/UpdateInfo.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace pellindrow::Updater {

// Where the installer finds the tools it runs; the defaults are the system's.
struct InstallTools {
    QString unzip = QStringLiteral("/usr/bin/unzip");
    QString logger = QStringLiteral("/usr/bin/logger");
    QString nohup = QStringLiteral("/usr/bin/nohup");
    // Where the detached script and the program it starts write their output.
    QString scriptOutput = QStringLiteral("/dev/null");
};

// ---- Digests ----
// Hex MD5 / SHA-256 of a file; empty for a missing or unreadable file.
QString HashOfFile(const QString& path);
QString Sha256OfFile(const QString& path);
// Compares the archive against the build's digests: MD5 always, SHA-256 when the build
// carries one. Letter case is ignored.
bool DigestsMatch(const QString& archive, const BinaryInformation& build);

// ---- Archives ----
// Reads the archive's own directory and refuses entries that would land outside the
// folder it is unpacked into: absolute names, ".." parts, and symbolic links whose
// target is absolute or climbs out. Empty when the archive is acceptable, else why not.
QString ArchiveProblem(const QString& zipPath);

// Runs the unzip tool in the background; completion arrives on the main thread.
class ZipShell : public QObject {
    Q_OBJECT
public:
    explicit ZipShell(QString unzipTool = InstallTools{}.unzip, QObject* parent = nullptr);
    ~ZipShell() override;
    enum Operation { OpNone = 0, OpCompress = 1, OpDecompress = 2 };
    // Refuses a dangerous archive at once (Error), otherwise unpacks it into
    // `destination` (the archive's folder when empty).
    void Decompress(const QString& zipFile, const QString& destination);
    Operation CurrentOperation() const { return op_; }
    bool IsRunning() const;
    void Close();

signals:
    void DecompressCompleted(const QString& zipFile, const QString& resultFolder);
    void Error(const QString& why);

private:
    QString tool_;
    QProcess* process_ = nullptr;
    QString zipFile_, result_;
    Operation op_ = OpNone;
};

// ---- Files ----
// A free name made from `pattern` (its XXXXXX replaced) in the system's temporary
// folder; empty when that folder is missing or unusable.
QString TemporaryName(const QString& pattern);
QString GetTemporaryFolder();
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
    QString markerFile;         // exists while the old program runs
    QString logger = InstallTools{}.logger;
    // Passed again to the program the script starts (its settings file, for one).
    QStringList appArguments;
};
// The script text, LF line endings, every inserted value single-quoted.
QString BuildInstallerScript(const ScriptValues& values);

// The name of the file the installer writes into a finished backup; a backup without
// it was never complete.
inline constexpr const char* kBackupCompleteMark = ".pellindrow-backup-complete";

// The hand-over from the running program to the installer script: released when the
// program quits, it writes the script and starts it detached.
class UpdateInitiater : public QObject {
    Q_OBJECT
public:
    UpdateInitiater(QString replacementFolder, QString replacementExecutable, InstallTools tools = {});
    ~UpdateInitiater() override;

    QString ReplacementAppFolder;
    QString ReplacementExecutableName;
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

    // Where a message for the operator goes (a message box in the reader).
    std::function<void(const QString&)> onMessage;

private:
    InstallTools tools_;
};

// Start-up: restores the backup an interrupted install left next to `executable`
// (see the table at the top). Returns a line for the diagnostic log, or empty when
// nothing was found. `restoredProgram` is set when program files were copied back.
QString RestoreInterruptedUpdate(const QString& executable, bool* restoredProgram = nullptr);

}  // namespace pellindrow::Updater
