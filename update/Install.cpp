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

#include <zlib.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace pellindrow::Updater {

// ---------------------------------------------------------------- digests

namespace {

QString digestOfFile(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(algorithm);
    while (!f.atEnd()) {
        const QByteArray chunk = f.read(1'000'000);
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

bool DigestsMatch(const QString& archive, const BinaryInformation& build)
{
    const QString md5 = HashOfFile(archive);
    if (md5.isEmpty() || md5.compare(build.Hash.trimmed(), Qt::CaseInsensitive) != 0)
        return false;
    if (!build.SHA256.trimmed().isEmpty() &&
        Sha256OfFile(archive).compare(build.SHA256.trimmed(), Qt::CaseInsensitive) != 0)
        return false;
    return true;
}

// ---------------------------------------------------------------- archives

namespace {

quint16 le16(const QByteArray& b, qsizetype at)
{
    return quint16(quint8(b[at])) | quint16(quint8(b[at + 1])) << 8;
}

quint32 le32(const QByteArray& b, qsizetype at)
{
    return quint32(le16(b, at)) | quint32(le16(b, at + 2)) << 16;
}

// Lexically walks `target` from `fromDir` (parts below the unpacked folder); false when
// it leaves the folder.
bool staysInside(QStringList fromDir, const QString& target)
{
    for (const QString& part : target.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (fromDir.isEmpty())
                return false;
            fromDir.removeLast();
        } else {
            fromDir.append(part);
        }
    }
    return true;
}

bool isAbsoluteName(const QString& name)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    return name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) || drive.match(name).hasMatch();
}

QByteArray inflateRaw(const QByteArray& in, qsizetype expected)
{
    QByteArray out(expected, '\0');
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : QByteArray();
}

}  // namespace

QString ArchiveProblem(const QString& zipPath)
{
    QFile f(zipPath);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("the archive cannot be read");
    const QByteArray zip = f.readAll();
    // The end-of-directory record: at the end, before a comment of up to 64 KiB.
    qsizetype eocd = -1;
    for (qsizetype at = zip.size() - 22; at >= 0 && at >= zip.size() - 22 - 65535; --at)
        if (le32(zip, at) == 0x06054b50) {
            eocd = at;
            break;
        }
    if (eocd < 0)
        return QStringLiteral("the file is not a zip archive");
    const int entries = le16(zip, eocd + 10);
    qsizetype at = le32(zip, eocd + 16);
    for (int i = 0; i < entries; ++i) {
        if (at + 46 > zip.size() || le32(zip, at) != 0x02014b50)
            return QStringLiteral("the archive's directory is damaged");
        const int madeBy = le16(zip, at + 4) >> 8;
        const int method = le16(zip, at + 10);
        const quint32 compressed = le32(zip, at + 20), size = le32(zip, at + 24);
        const int nameLength = le16(zip, at + 28), extra = le16(zip, at + 30), comment = le16(zip, at + 32);
        const quint32 external = le32(zip, at + 38), local = le32(zip, at + 42);
        if (at + 46 + nameLength > zip.size())
            return QStringLiteral("the archive's directory is damaged");
        const QString name = QString::fromUtf8(zip.mid(at + 46, nameLength));
        at += 46 + nameLength + extra + comment;

        if (isAbsoluteName(name))
            return QStringLiteral("the archive holds an absolute path: ") + name;
        QStringList parts = name.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts);
        if (parts.contains(QStringLiteral("..")))
            return QStringLiteral("the archive holds a path with \"..\": ") + name;
        const bool unixEntry = madeBy == 3;
        const bool symlink = unixEntry && ((external >> 16) & 0170000) == 0120000;
        if (!symlink)
            continue;
        // A link's target is its data.
        if (qsizetype(local) + 30 > zip.size() || le32(zip, local) != 0x04034b50)
            return QStringLiteral("the archive's entries are damaged");
        const qsizetype data = qsizetype(local) + 30 + le16(zip, local + 26) + le16(zip, local + 28);
        if (data + qsizetype(compressed) > zip.size() || size > 4096)
            return QStringLiteral("the archive's entries are damaged");
        QByteArray target = zip.mid(data, compressed);
        if (method == 8)
            target = inflateRaw(target, size);
        else if (method != 0)
            return QStringLiteral("the archive holds a link that cannot be read: ") + name;
        const QString targetText = QString::fromUtf8(target);
        parts.removeLast();
        if (targetText.isEmpty() || isAbsoluteName(targetText) || !staysInside(parts, targetText))
            return QStringLiteral("the archive holds a link pointing outside: ") + name;
    }
    return {};
}

ZipShell::ZipShell(QString unzipTool, QObject* parent) : QObject(parent), tool_(std::move(unzipTool)) {}

ZipShell::~ZipShell()
{
    Close();
}

bool ZipShell::IsRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

void ZipShell::Close()
{
    if (!process_)
        return;
    process_->disconnect(this);
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_->deleteLater();
    process_ = nullptr;
    op_ = OpNone;
}

void ZipShell::Decompress(const QString& zipFile, const QString& destination)
{
    Close();
    zipFile_ = zipFile;
    result_ = destination.isEmpty() ? QFileInfo(zipFile).absolutePath() : destination;
    op_ = OpDecompress;
    const QString problem = ArchiveProblem(zipFile);
    if (!problem.isEmpty()) {
        // Reported from the event loop, like the tool's own failures.
        QMetaObject::invokeMethod(this, [this, problem] {
            zipFile_.clear();
            result_.clear();
            op_ = OpNone;
            emit Error(problem);
        }, Qt::QueuedConnection);
        return;
    }
    QDir().mkpath(result_);
    process_ = new QProcess(this);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Main thread: the tool has ended.
    connect(process_, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        const QString zip = zipFile_, result = result_;
        const QString output = QString::fromLocal8Bit(process_->readAll()).trimmed();
        zipFile_.clear();
        result_.clear();
        op_ = OpNone;
        if (status == QProcess::NormalExit && code == 0)
            emit DecompressCompleted(zip, result);
        else
            emit Error(QStringLiteral("unzip ended with code %1: %2").arg(code).arg(output.right(300)));
    });
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e != QProcess::FailedToStart)
            return;
        zipFile_.clear();
        result_.clear();
        op_ = OpNone;
        emit Error(QStringLiteral("unzip could not be started"));
    });
    process_->start(tool_, {zipFile, QStringLiteral("-d"), result_});
}

// ---------------------------------------------------------------- files

QString TemporaryName(const QString& pattern)
{
    // The name is free again once the probe file is gone.
    // A TMPDIR that does not exist comes back as an empty path, which would put the
    // name in the root folder.
    const QString base = QDir::tempPath();
    if (base.isEmpty())
        return {};
    QTemporaryFile f(base + QLatin1Char('/') + pattern);
    if (!f.open())
        return {};
    return f.fileName();
}

QString GetTemporaryFolder()
{
    const QString name = TemporaryName(QStringLiteral("pellindrow-update-XXXXXX"));
    if (name.isEmpty())
        return {};
    QFile::remove(name);
    if (!QDir().mkdir(name))
        return {};
    return name;
}

bool DeleteRecursive(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        return QDir(path).removeRecursively();
    return !info.exists() && !info.isSymLink() ? true : QFile::remove(path);
}

void DeleteDSStoreRecursive(const QString& folder)
{
    QDirIterator it(folder, {QStringLiteral(".DS_Store")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        QFile::remove(it.next());
}

bool IsWriteableRecursive(const QString& folder)
{
    if (!QFileInfo(folder).isWritable())
        return false;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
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
    QString quoted = text;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ShellPathQuote(const QString& path)
{
    QString native = QDir::toNativeSeparators(path);
    while (native.size() > 1 && native.endsWith(QLatin1Char('/')))
        native.chop(1);
    return ShellQuote(native);
}

QString ArrayToShellScript(const QStringList& items, const QString& name)
{
    QString out;
    for (int i = 0; i < items.size(); ++i)
        out += name + QLatin1Char('[') + QString::number(i) + QStringLiteral("]=") + ShellQuote(items[i]) +
               QLatin1Char('\n');
    return out;
}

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
        text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text;
    }();
    const QFileInfo app(v.appExecutable);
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
        {QStringLiteral("PID_FILE_PATH"), ShellPathQuote(v.markerFile)},
        {QStringLiteral("LOGGER"), ShellQuote(v.logger)},
        {QStringLiteral("BACKUP_MARK"), ShellQuote(QString::fromLatin1(kBackupCompleteMark))},
        {QStringLiteral("APP_ARGS_ARRAY"), ArrayToShellScript(v.appArguments, QStringLiteral("APP_ARGS"))},
        {QStringLiteral("NEW_APP_OTHER_UB"), QString::number(manifest.size() - 1)},
        {QStringLiteral("NEW_APP_OTHER_ARRAY"), ArrayToShellScript(manifest, QStringLiteral("NEW_APP_OTHER_NAME"))},
    };
    // One pass over the template: a value is never searched again, so one that holds
    // "@@LOGGER@@" or a carriage return goes into the script exactly as it is.
    static const QRegularExpression placeholder(QStringLiteral("@@([A-Z_]+)@@(\n?)"));
    QString text;
    qsizetype done = 0;
    for (auto it = placeholder.globalMatch(kTemplate); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1);
        text += QStringView(kTemplate).mid(done, m.capturedStart(0) - done);
        text += values.value(name, m.captured(0));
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
    if (QCoreApplication::instance()) {
        AppExecutable = QCoreApplication::applicationFilePath();
        AppArguments = QCoreApplication::arguments().mid(1);
    }
}

UpdateInitiater::~UpdateInitiater()
{
    if (!Armed)
        return;
    const QString message = RunScript();
    if (!message.isEmpty() && onMessage)
        onMessage(message);
}

QString UpdateInitiater::RunScript()
{
    if (ReplacementAppFolder.isEmpty() || !QFileInfo::exists(ReplacementAppFolder)) {
        ReplacementAppFolder.clear();
        return {};
    }
    const QString scriptFolder = GetTemporaryFolder();
    QString marker = TemporaryName(QStringLiteral("pellindrow-running-XXXXXX"));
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
        values.markerFile = marker;
        values.logger = tools_.logger;
        values.appArguments = AppArguments;
        const QString scriptPath = QDir(scriptFolder).filePath(QStringLiteral("pellindrow_updater.sh"));
        QFile script(scriptPath);
        if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            script.write(BuildInstallerScript(values).toUtf8()) < 0 || !script.flush()) {
            message = QStringLiteral("Error writing script file: ") + QString::number(int(script.error()));
        } else {
            script.close();
            script.setPermissions(script.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                  QFileDevice::ExeOther);
            QProcess shell;
            shell.setProgram(QStringLiteral("/bin/sh"));
            shell.setArguments({QStringLiteral("-c"), tools_.nohup + QLatin1Char(' ') +
                                                          ShellQuote(QDir::toNativeSeparators(scriptPath)) +
                                                          QStringLiteral(" >>") + ShellQuote(tools_.scriptOutput) +
                                                          QStringLiteral(" 2>&1 &")});
            shell.setStandardInputFile(QProcess::nullDevice());
            if (!shell.startDetached())
                message = QStringLiteral("Could not complete update - the script could not be started");
            else
                Clock::instance().waitTicks(60);  // let the script get going before the marker goes
        }
    }
    if (!marker.isEmpty())
        QFile::remove(marker);
    return message;
}

// ---------------------------------------------------------------- start-up restore

namespace {

// Copies `from` over `to`, each file through a temporary name and a rename, so a
// running executable can be replaced and a cut leaves whole files only.
bool copyTreeOver(const fs::path& from, const fs::path& to, std::error_code& ec)
{
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path rel = fs::relative(it->path(), from, ec);
        if (ec)
            return false;
        if (rel.filename() == kBackupCompleteMark || rel.filename() == ".DS_Store")
            continue;
        const fs::path target = to / rel;
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) {
            fs::create_directories(target, ec);
            if (ec)
                return false;
            continue;
        }
        const fs::path temporary = target.string() + ".pellindrow-restore";
        fs::remove(temporary, ec);
        if (fs::is_symlink(st))
            fs::copy_symlink(it->path(), temporary, ec);
        else
            fs::copy_file(it->path(), temporary, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return false;
        if (!fs::is_symlink(st))
            fs::permissions(temporary, st.permissions(), ec);
        fs::rename(temporary, target, ec);
        if (ec)
            return false;
    }
    return !ec;
}

}  // namespace

QString RestoreInterruptedUpdate(const QString& executable, bool* restoredProgram)
{
    if (restoredProgram)
        *restoredProgram = false;
    const fs::path exe(executable.toStdString());
    const fs::path folder = exe.parent_path();
    const QRegularExpression backupName(
        QStringLiteral("^%1-\\d{14}$").arg(QRegularExpression::escape(QString::fromStdString(exe.filename().string()))));
    std::vector<fs::path> backups;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->is_directory() && !it->is_symlink() &&
            backupName.match(QString::fromStdString(it->path().filename().string())).hasMatch())
            backups.push_back(it->path());
    std::sort(backups.begin(), backups.end());
    QStringList lines;
    for (const fs::path& backup : backups) {
        const QString name = QString::fromStdString(backup.filename().string());
        std::error_code e;
        if (fs::exists(backup / kBackupCompleteMark, e)) {
            if (!copyTreeOver(backup, folder, e)) {
                lines.append(QStringLiteral("update: the backup %1 of an interrupted install could not be restored: %2")
                                 .arg(name, QString::fromStdString(e.message())));
                continue;
            }
            if (restoredProgram)
                *restoredProgram = true;
            fs::remove(backup / kBackupCompleteMark, e);
            lines.append(QStringLiteral("update: an interrupted install was undone from the backup %1").arg(name));
        } else {
            lines.append(QStringLiteral("update: the unfinished backup %1 of an interrupted install was removed").arg(name));
        }
        fs::remove_all(backup, e);
    }
    return lines.join(QStringLiteral("; "));
}

}  // namespace pellindrow::Updater
