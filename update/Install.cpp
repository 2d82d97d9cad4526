/*
 * Verifies a downloaded archive by digest, prepares folders and space figures for an install,
 * generates and launches the installer script, and at start-up settles the backups an install left
 * next to the executable. Control enters the install path through the destructor of an armed
 * UpdateInitiater, which calls RunScript; that gathers ScriptValues, expands the template and
 * hands the result to /bin/sh. The start-up path shares no memory with it: its state is the mark
 * files inside each backup folder, whose names are also inserted into the script. For each backup,
 * RestoreInterruptedUpdate deletes it, leaves it on trial, or runs moveBack and then removeBackup,
 * the same removal that ConfirmTrial uses to end a trial.
 */
#include "update/Install.h"

#include "base/Clock.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace pellindrow::Updater {

// ---------------------------------------------------------------- digests

namespace {

// Feeds the file to the hash in pieces of at most 1,000,000 bytes, so memory use does not grow
// with the archive; 2,500,000 bytes take three reads. An empty result means failure, since even an
// empty file has a non-empty digest.
QString digestOfFile(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(algorithm);
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1'000'000);
        // Without this test a read error partway would end in the digest of a partial file, or
        // keep the loop going.
        if (chunk.isEmpty() && f.error() != QFileDevice::NoError)
            return {};
        hash.addData(chunk);
    }
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

QString HashOfFile(const QString& path)
{
    return digestOfFile(path, QCryptographicHash::Md5);
}

QString Sha256OfFile(const QString& path)
{
    return digestOfFile(path, QCryptographicHash::Sha256);
}

// Each digest the build carries costs a full read of the archive. The first test rejects builds
// with too little to check; after it, any digest present has to match.
bool DigestsMatch(const QString& archive, const BinaryInformation& build, bool allowMd5Only)
{
    // Trimming makes a digest of blanks count as missing and keeps a stray line break from causing
    // a mismatch.
    const QString md5 = build.Hash.trimmed(), sha256 = build.SHA256.trimmed();
    // MD5 can be forged; it counts alone only where the operator accepts old documents.
    if (sha256.isEmpty() && (!allowMd5Only || md5.isEmpty()))
        return false;
    if (!md5.isEmpty()) {
        const QString actual = HashOfFile(archive);
        // An archive that cannot be read gives an empty digest and counts as a mismatch.
        if (actual.isEmpty() || actual.compare(md5, Qt::CaseInsensitive) != 0)
            return false;
    }
    if (!sha256.isEmpty()) {
        const QString actual = Sha256OfFile(archive);
        if (actual.isEmpty() || actual.compare(sha256, Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- space

qint64 FreeBytes(const QString& path)
{
    std::error_code ec;
    fs::path p(path.toStdString());
    // Climbs until something exists, so a folder not made yet can be asked about: for /data/new/x
    // with only /data present, /data is measured. A relative path with no existing part ends up
    // empty and gives -1.
    while (!p.empty() && !fs::exists(p, ec))
        p = p.parent_path();
    if (p.empty())
        return -1;
    const fs::space_info info = fs::space(p, ec);
    return ec ? -1 : qint64(info.available);
}

// Counts allocated blocks rather than file lengths, so a one-byte file that occupies 8 blocks adds
// 4096. A missing path gives 0, and an error during the walk ends it with the total so far.
qint64 SizeOnDisk(const QString& path)
{
    std::error_code ec;
    struct stat st {};
    // lstat measures a link itself, so a link to a large folder adds only its own blocks.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    qint64 total = qint64(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode))
        return total;
    for (auto it = fs::recursive_directory_iterator(path.toStdString(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (::lstat(it->path().c_str(), &st) == 0)
            total += qint64(st.st_blocks) * 512;
    return total;
}

// ---------------------------------------------------------------- files

QString TemporaryName(const QString& pattern, const QString& folder)
{
    // The name is free again once the probe file is gone.
    // A TMPDIR that does not exist comes back as an empty path, which would put the
    // name in the root folder.
    const QString base = folder.isEmpty() ? QDir::tempPath() : folder;
    if (base.isEmpty())
        return {};
    // Opening the probe fills in the XXXXXX, and its destructor deletes the file, so only a name
    // is returned. Callers claim that name with a step that fails if it is taken: mkdir in
    // GetTemporaryFolder, NewOnly in RunScript.
    QTemporaryFile f(base + QLatin1Char('/') + pattern);
    if (!f.open())
        return {};
    return f.fileName();
}

QString GetTemporaryFolder(const QString& folder)
{
    // The reader's own folder is made on first use, for its owner alone.
    if (!folder.isEmpty() && !QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return {};
        // Reached only for a folder made just now; one that already existed keeps its permissions.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QString name = TemporaryName(QStringLiteral("pellindrow-update-XXXXXX"), folder);
    if (name.isEmpty())
        return {};
    QFile::remove(name);
    if (!QDir().mkdir(name))
        return {};
    return name;
}

bool DeleteRecursive(const QString& path)
{
    // A link to a folder is not descended into: it goes to QFile::remove below, which deletes the
    // link and leaves its target alone.
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    // A path that is already gone counts as success. exists() follows links and is false for a
    // dangling one, so isSymLink is asked too; otherwise that link would be reported as deleted
    // while still there.
    return !info.exists() && !info.isSymLink() ? true : QFile::remove(path);
}

void DeleteDSStoreRecursive(const QString& folder)
{
    // Hidden is required because names that begin with a dot are otherwise left out of the
    // listing.
    QDirIterator it(folder, {QStringLiteral(".DS_Store")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        QFile::remove(it.next());
}

bool IsWriteableRecursive(const QString& folder)
{
    // The iterator yields only what lies below the folder, so the folder itself is tested first.
    if (!QFileInfo(folder).isWritable())
        return false;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        // isWritable answers for a link's target, which may lie outside the folder or not exist,
        // so links are passed over.
        if (!info.isSymLink() && !info.isWritable())
            return false;
    }
    return true;
}

QString FirstReleaseItem(const QString& folder)
{
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names)
        if (!name.startsWith(QLatin1Char('.')) && !name.startsWith(QLatin1Char('_')))
            return QDir(folder).filePath(name);
    return {};
}

// ---------------------------------------------------------------- the installer script

QString ShellQuote(const QString& text)
{
    // Inside single quotes the shell expands nothing, so only the quote itself needs care: it
    // closes the string, adds an escaped quote and opens the string again. The text it's becomes
    // 'it'\''s'.
    QString quoted = text;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ShellPathQuote(const QString& path)
{
    QString native = QDir::toNativeSeparators(path);
    // Trailing slashes go, so /opt/app// becomes '/opt/app'; the size test keeps the root folder
    // as a single slash.
    while (native.size() > 1 && native.endsWith(QLatin1Char('/')))
        native.chop(1);
    return ShellQuote(native);
}

QString ArrayToShellScript(const QStringList& items, const QString& name)
{
    // For the items a and b c under the name X this gives X[0]='a' and X[1]='b c', each on its own
    // line. The name is inserted unquoted and has to be a valid shell variable name. An empty list
    // gives empty text.
    QString out;
    for (int i = 0; i < items.size(); ++i)
        out += name + QLatin1Char('[') + QString::number(i) + QStringLiteral("]=") + ShellQuote(items[i]) +
               QLatin1Char('\n');
    return out;
}

// Lists top-level entries only, a folder counting as one item. The executable is left out because
// the script receives it separately as NEW_APP_NAME; the comparison is exact, including letter
// case.
QStringList GetManifest(const QString& folder, const QString& executableName)
{
    QStringList manifest;
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names)
        if (name != executableName && name != QLatin1String(".DS_Store"))
            manifest.append(name);
    return manifest;
}

QString GetAppVersionForScript()
{
    return AppVersionString() + QStringLiteral("_32-bit");
}

QString BuildInstallerScript(const ScriptValues& v)
{
    static const QString kTemplate = [] {
        QString text = QString::fromUtf8(
#include "update/InstallerScript.inc"
        );
        // Pairs have to be replaced before lone carriage returns; the other way round, each CRLF
        // would turn into two line feeds.
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text;
    }();
    const QFileInfo app(v.appExecutable);
    // Supplies both the array and its last index, so the two agree: three items give an upper
    // bound of 2, an empty list gives -1.
    const QStringList manifest = GetManifest(v.newAppFolder, v.newExecutableName);
    // The arrays take their placeholder's line with them, so an empty list leaves no
    // blank line.
    const QHash<QString, QString> values = {
        {QStringLiteral("APP_NAME"), ShellQuote(app.fileName())},
        {QStringLiteral("APP_PARENT"), ShellPathQuote(app.absolutePath())},
        {QStringLiteral("APP_VERSION"), ShellQuote(GetAppVersionForScript())},
        {QStringLiteral("NEW_APP_NAME"), ShellQuote(v.newExecutableName)},
        {QStringLiteral("NEW_APP_PARENT"), ShellPathQuote(v.newAppFolder)},
        {QStringLiteral("TEMP_FOLDER"), ShellPathQuote(v.scriptFolder)},
        {QStringLiteral("DOWNLOAD_FOLDER"), v.downloadFolder.isEmpty() ? QStringLiteral("''") : ShellPathQuote(v.downloadFolder)},
        {QStringLiteral("PID_FILE_PATH"), ShellPathQuote(v.markerFile)},
        {QStringLiteral("LOGGER"), ShellQuote(v.logger)},
        {QStringLiteral("BACKUP_MARK"), ShellQuote(QString::fromLatin1(kBackupCompleteMark))},
        {QStringLiteral("INSTALLED_MARK"), ShellQuote(QString::fromLatin1(kInstalledMark))},
        {QStringLiteral("BACKUP_ITEMS"), ShellQuote(QString::fromLatin1(kBackupItems))},
        {QStringLiteral("STAGING"), ShellQuote(QString::fromLatin1(kStagingFolder))},
        {QStringLiteral("CONFIRM_SECONDS"), QString::number(std::max(1, v.confirmSeconds))},
        {QStringLiteral("APP_ARGS_ARRAY"), ArrayToShellScript(v.appArguments, QStringLiteral("APP_ARGS"))},
        {QStringLiteral("NEW_APP_OTHER_UB"), QString::number(manifest.size() - 1)},
        {QStringLiteral("NEW_APP_OTHER_ARRAY"), ArrayToShellScript(manifest, QStringLiteral("NEW_APP_OTHER_NAME"))},
    };
    // One pass over the template: a value is never searched again, so one that holds
    // "@@LOGGER@@" or a carriage return goes into the script exactly as it is.
    static const QRegularExpression placeholder(QStringLiteral("@@([A-Z_]+)@@(\n?)"));
    QString text;
    // Offset of the first template character not yet copied; the loop copies the plain text from
    // here up to each match, then moves it past the match.
    qsizetype done = 0;
    for (auto it = placeholder.globalMatch(kTemplate); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        text += QStringView(kTemplate).mid(done, m.capturedStart(0) - done);
        // An unknown placeholder falls back to its full matched text, line feed included, and so
        // stays in the script unchanged.
        text += values.value(name, m.captured(0));
        // The match swallowed the line feed after the placeholder. A plain value gets it back
        // here, while array text already ends each of its lines with one.
        if (values.contains(name) && !name.endsWith(QLatin1String("_ARRAY")))
            text += m.captured(2);
        done = m.capturedEnd(0);
    }
    text += QStringView(kTemplate).mid(done);
    return text;
}

UpdateInitiater::UpdateInitiater(QString replacementFolder, QString replacementExecutable, InstallTools tools)
    : ReplacementAppFolder(std::move(replacementFolder)),
      ReplacementExecutableName(std::move(replacementExecutable)),
      tools_(std::move(tools))
{
    // Without an application object both fields stay empty and the creator has to fill them in.
    // The first argument is dropped because it is the program's own name, which the script gets
    // through AppExecutable.
    if (QCoreApplication::instance()) {
        AppExecutable = QCoreApplication::applicationFilePath();
        AppArguments = QCoreApplication::arguments().mid(1);
    }
}

UpdateInitiater::~UpdateInitiater()
{
    // Because the work happens in the destructor, messageHost has to outlive an armed initiater,
    // and releasing one blocks until the script has been launched.
    if (!Armed)
        return;
    const QString message = RunScript();
    if (!message.isEmpty() && messageHost)
        messageHost->ShowInstallMessage(message);
}

QString UpdateInitiater::RunScript()
{
    // Cancel() works by clearing this folder, so a cancelled update ends here without a message,
    // as does one whose unpacked folder has vanished.
    if (ReplacementAppFolder.isEmpty() || !QFileInfo::exists(ReplacementAppFolder)) {
        ReplacementAppFolder.clear();
        return {};
    }
    const QString scriptFolder = GetTemporaryFolder(tools_.workFolder);
    QString marker = TemporaryName(QStringLiteral("pellindrow-running-XXXXXX"), tools_.workFolder);
    // NewOnly fails if the file already exists. Clearing the name then also keeps the clean-up at
    // the end from deleting a file that was not created here. The temporary QFile closes at once;
    // only the file's existence matters.
    if (!marker.isEmpty() && !QFile(marker).open(QIODevice::WriteOnly | QIODevice::NewOnly))
        marker.clear();
    QString message;
    if (scriptFolder.isEmpty() || marker.isEmpty()) {
        message = QStringLiteral("Could not complete update - no temporary folder could be made");
    } else {
        ScriptValues values;
        values.appExecutable = AppExecutable;
        values.newAppFolder = ReplacementAppFolder;
        values.newExecutableName = ReplacementExecutableName;
        values.scriptFolder = scriptFolder;
        values.downloadFolder = DownloadFolder;
        values.markerFile = marker;
        values.logger = tools_.logger;
        values.confirmSeconds = tools_.confirmSeconds;
        values.appArguments = AppArguments;
        const QString scriptPath = QDir(scriptFolder).filePath(QStringLiteral("pellindrow_updater.sh"));
        QFile script(scriptPath);
        // write may only fill a buffer, so a full disk can first show up in flush; without that
        // check a truncated script could be started.
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            script.write(BuildInstallerScript(values).toUtf8()) < 0 || !script.flush()) {
            message = QStringLiteral("Error writing script file: ") + QString::number(int(script.error()));
        } else {
            script.close();
            // nohup runs the script by its path, so the file needs execute permission.
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                  QFileDevice::ExeOther);
            QProcess shell;
            shell.setProgram(QStringLiteral("/bin/sh"));
            // The shell receives a line such as nohup 'script' >>'log' 2>&1 &. The ampersand lets
            // that shell exit at once while the script runs on. The log is appended to, so earlier
            // output in it survives.
            const QString output = tools_.scriptOutput.isEmpty()
                                       ? QString()
                                       : QStringLiteral(" >>") + ShellQuote(tools_.scriptOutput) + QStringLiteral(" 2>&1");
            shell.setArguments({QStringLiteral("-c"), tools_.nohup + QLatin1Char(' ') +
                                                          ShellQuote(QDir::toNativeSeparators(scriptPath)) + output +
                                                          QStringLiteral(" &")});
            shell.setStandardInputFile(QProcess::nullDevice());
            // Success only means that /bin/sh was started; what nohup or the script does
            // afterwards is not reported here.
            if (!shell.startDetached())
                message = QStringLiteral("Could not complete update - the script could not be started");
            else
                Clock::instance().waitTicks(60);  // let the script get going before the marker goes
        }
    }
    // Runs on failure paths too, so no marker is left to suggest that this program is still
    // running. The script folder stays, since the script is executing from it.
    if (!marker.isEmpty())
        QFile::remove(marker);
    return message;
}

// ---------------------------------------------------------------- start-up restore

namespace {

bool syncPath(const fs::path& path)
{
    // O_NOFOLLOW makes opening a link fail with ELOOP, so a link is never synced through to its
    // target. Read-only access is enough for fsync and is the only mode in which a folder can be
    // opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ELOOP;  // a link: its folder's sync covers it
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Syncs `path` and, for a folder, everything below it.
bool syncTree(const fs::path& path)
{
    std::error_code ec;
    // Here and in the loop the sync is called before its result is combined, so one failure does
    // not stop the remaining entries from being synced.
    bool ok = syncPath(path);
    // symlink_status does not follow links, so a link to a folder is not walked.
    if (fs::is_directory(fs::symlink_status(path, ec)))
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            ok = syncPath(it->path()) && ok;
    // The loop ends the same way on an error as at the end of the tree; checking ec keeps a
    // partial walk from passing as complete.
    return ok && !ec;
}

// The items an install touched, "B" (backed up) or "N" (new). A backup from before the
// list existed holds backed-up items only.
std::vector<std::pair<char, std::string>> backupItems(const fs::path& backup)
{
    std::vector<std::pair<char, std::string>> items;
    QFile list(QString::fromStdString((backup / kBackupItems).string()));
    if (list.open(QIODevice::ReadOnly)) {
        // Entries are separated by NUL, which no file name can contain. "Breader", NUL, "Ndocs",
        // NUL gives (B, reader) and (N, docs); the empty piece after the last NUL fails the size
        // test.
        for (const QByteArray& entry : list.readAll().split('\0'))
            if (entry.size() > 1 && (entry[0] == 'B' || entry[0] == 'N'))
                items.emplace_back(entry[0], entry.mid(1).toStdString());
        return items;
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator(backup, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The mark files begin with a dot and must not be moved into the program folder as if they
        // were program items.
        if (!name.empty() && name[0] != '.')
            items.emplace_back('B', name);
    }
    return items;
}

// A name from the list that is one plain item of the folder.
bool plainName(const std::string& name)
{
    // The name is joined to the program folder and the result may be deleted recursively, so "..",
    // "a/b" or an absolute path must not pass: each could point outside that folder or deeper into
    // it.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Puts the backup's items back in `folder` by renaming them (no space needed), removes
// what the install added, and syncs. Can be cut at any point and run again: an item
// already moved back is no longer in the backup.
bool moveBack(const fs::path& backup, const fs::path& folder, QString* why)
{
    std::error_code ec;
    const auto items = backupItems(backup);
    for (const auto& [kind, name] : items) {
        if (!plainName(name))
            continue;
        const fs::path kept = backup / name, target = folder / name;
        if (kind == 'N') {
            // remove_all treats a missing target as success, so repeating this after an
            // interruption does no harm.
            fs::remove_all(target, ec);
        } else if (std::error_code missing; fs::exists(fs::symlink_status(kept, missing))) {
            // A rename cannot replace a folder that has contents, so the new item goes first.
            // Until the rename is done, the only copy of the old item is in the backup, which is
            // why kept is checked for existence before anything is deleted.
            fs::remove_all(target, ec);
            if (!ec)
                fs::rename(kept, target, ec);
        }
        if (ec) {
            *why = QStringLiteral("%1: %2").arg(QString::fromStdString(name), QString::fromStdString(ec.message()));
            return false;
        }
    }
    fs::remove_all(folder / kStagingFolder, ec);
    // Syncing the folder records the renames and removals; the loop below then syncs the contents
    // of the items put back. New items need no sync of their own, since they were only deleted.
    bool synced = syncPath(folder);
    for (const auto& [kind, name] : items)
        if (kind == 'B' && plainName(name))
            synced = syncTree(folder / name) && synced;
    // By now the items are out of the backup, but false makes the caller keep its mark. The next
    // run finds nothing left to rename and repeats the removals and the syncs.
    if (!synced) {
        *why = QStringLiteral("the restored files could not be synced");
        return false;
    }
    return true;
}

// Removes a backup: the mark first and synced, so that a cut never leaves a marked
// backup with items missing.
bool removeBackup(const fs::path& backup)
{
    std::error_code ec;
    fs::remove(backup / kBackupCompleteMark, ec);
    if (ec)
        return false;
    syncPath(backup);
    // From here the backup counts as unfinished, so if this is cut short the next start deletes
    // the rest instead of restoring from it.
    fs::remove_all(backup, ec);
    return !ec;
}

int trialStarts(const fs::path& backup)
{
    QFile f(QString::fromStdString((backup / kTrialStarts).string()));
    // A missing, unreadable or non-numeric count reads as 0, which means that no start has been
    // counted yet.
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toInt() : 0;
}

bool countTrialStart(const fs::path& backup, int starts)
{
    QFile f(QString::fromStdString((backup / kTrialStarts).string()));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(QByteArray::number(starts)) < 0 || !f.flush())
        return false;
    // flush only hands the data to the system; fsync waits until it is written out, so the start
    // is counted before the trial is granted.
    return ::fsync(f.handle()) == 0;
}

}  // namespace

RestoreOutcome RestoreInterruptedUpdate(const QString& executable, bool forceRollBack)
{
    RestoreOutcome outcome;
    const fs::path exe(executable.toStdString());
    const fs::path folder = exe.parent_path();
    // The executable's name is escaped because a dot in it would otherwise match any character. A
    // match needs that name, a hyphen and exactly 14 digits.
    const QRegularExpression backupName(
        QStringLiteral("^%1-\\d{14}$").arg(QRegularExpression::escape(QString::fromStdString(exe.filename().string()))));
    // The paths are collected before any is handled, because handling them deletes and renames
    // entries in the very folder being listed.
    std::vector<fs::path> backups;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory() && !it->is_symlink() &&
            backupName.match(QString::fromStdString(it->path().filename().string())).hasMatch())
            backups.push_back(it->path());
    // The names differ only in a time stamp of fixed width, so plain sorting puts the oldest
    // first. If several backups are moved back, the items of the newest are laid down last and
    // stay.
    std::sort(backups.begin(), backups.end());
    for (const fs::path& backup : backups) {
        const QString name = QString::fromStdString(backup.filename().string());
        std::error_code e;
        // No mark means that copying aside never finished or that removal had already begun.
        // Either way the program folder holds a complete program, so the backup is dropped, even
        // with forceRollBack.
        if (!fs::exists(backup / kBackupCompleteMark, e)) {
            fs::remove_all(backup, e);
            outcome.lines.append(QStringLiteral("update: the unfinished backup %1 was removed").arg(name));
            continue;
        }
        // A backup marked complete but not installed skips this block and is moved back at once,
        // as is any marked one under forceRollBack.
        if (fs::exists(backup / kInstalledMark, e) && !forceRollBack) {
            // The new program gets one start to confirm; a second start means the first
            // ended or crashed without confirming. Another executable (an old one that
            // a new release renamed) is not the one on trial.
            QFile mark(QString::fromStdString((backup / kInstalledMark).string()));
            const QByteArray onTrial = mark.open(QIODevice::ReadOnly) ? mark.readAll() : QByteArray();
            // The mark's content names the executable on trial; an empty or unreadable mark
            // matches whichever program is starting.
            const bool sameProgram = onTrial.isEmpty() || onTrial.toStdString() == exe.filename().string();
            const int starts = trialStarts(backup);
            // On the first start the count is 0, 1 is written and the backup is left alone; the
            // second start reads 1 and falls through to the roll-back. If the count cannot be
            // written, no trial is granted, because a later start could not tell that one had been
            // used.
            if (sameProgram && starts == 0 && countTrialStart(backup, 1)) {
                outcome.trialBackup = QString::fromStdString(backup.string());
                outcome.lines.append(QStringLiteral("update: the new version runs on trial; the old one is kept in %1 "
                                                    "until the new one is up")
                                         .arg(name));
                continue;
            }
            outcome.lines.append(QStringLiteral("update: the new version did not confirm that it runs (%1 starts)").arg(starts));
        }
        QString why;
        // On failure the loop moves on without removeBackup, so the mark and the items not yet
        // moved remain for another attempt.
        if (!moveBack(backup, folder, &why)) {
            outcome.failed = true;
            outcome.lines.append(QStringLiteral("update: the backup %1 could not be put back (%2); it is kept for the "
                                                "next start")
                                     .arg(name, why));
            continue;
        }
        outcome.restored = true;
        // The old files are already back and synced, so a failed removal only adds a line and
        // leaves restored set.
        if (!removeBackup(backup))
            outcome.lines.append(QStringLiteral("update: the used backup %1 could not be removed").arg(name));
        outcome.lines.append(QStringLiteral("update: the old version was put back from the backup %1").arg(name));
    }
    return outcome;
}

bool ConfirmTrial(const QString& backup)
{
    // Without a trial, RestoreOutcome::trialBackup is empty, so it can be passed on unchecked. A
    // second call after a successful one returns false, as the folder is gone.
    if (backup.isEmpty() || !QFileInfo::exists(backup))
        return false;
    return removeBackup(fs::path(backup.toStdString()));
}

}  // namespace pellindrow::Updater
