#include "update/Archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <memory>

namespace pellindrow::Updater {

namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

QString entryName(archive_entry* entry)
{
    const char* utf8 = archive_entry_pathname_utf8(entry);
    if (utf8)
        return QString::fromUtf8(utf8);
    const char* raw = archive_entry_pathname(entry);
    return raw ? QString::fromLocal8Bit(raw) : QString();
}

// The parts of a name inside the archive; empty for an absolute name or one with "..".
QStringList safeParts(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return {};
    QStringList parts;
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return {};
        if (part != QLatin1String("."))
            parts.append(part);
    }
    return parts;
}

// Walks `target` from the folder `from` (parts below the release folder); false when it
// climbs out of the release folder.
bool staysInside(QStringList from, const QString& target)
{
    if (target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    for (const QString& part : target.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            if (from.isEmpty())
                return false;
            from.removeLast();
        } else {
            from.append(part);
        }
    }
    return true;
}

// Why one entry is refused, or empty. A release folder is the archive's top item; its
// contents are what the installer copies into the program folder, so links are judged
// from inside it.
QString entryProblem(archive_entry* entry, const QString& name)
{
    const QStringList parts = safeParts(name);
    if (parts.isEmpty())
        return QStringLiteral("an absolute name or one with \"..\": ") + name;
    const mode_t mode = archive_entry_mode(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return QStringLiteral("a special file: ") + name;
    if (mode & (S_ISUID | S_ISGID))
        return QStringLiteral("a set-id mode: ") + name;
    if (type != AE_IFLNK && (mode & S_IWOTH))
        return QStringLiteral("a world-writable mode: ") + name;
    if (const char* hard = archive_entry_hardlink(entry)) {
        const QStringList target = safeParts(QString::fromUtf8(hard));
        if (target.isEmpty() || target.first() != parts.first())
            return QStringLiteral("a hard link leaving its folder: ") + name;
    }
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(entry);
        if (!target)
            target = archive_entry_symlink(entry);
        // From the link's own folder inside the release folder (the top item dropped).
        const QStringList from = parts.mid(1, parts.size() - 2);
        if (parts.size() < 2 || !target || !staysInside(from, QString::fromUtf8(target)))
            return QStringLiteral("a link pointing outside: ") + name;
    }
    return {};
}

QString walk(const QString& path, const ArchiveLimits& limits, const QString& destination,
             const std::atomic<bool>* cancel)
{
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK)
        return QStringLiteral("the archive cannot be read: ") + QString::fromLocal8Bit(archive_error_string(in.get()));
    std::unique_ptr<archive, WriteDeleter> out;
    if (!destination.isEmpty()) {
        out.reset(archive_write_disk_new());
        // libarchive's own guards as a second line behind the checks above (names are
        // made absolute below the destination here, so its check of absolute names
        // cannot be one of them).
        archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                      ARCHIVE_EXTRACT_NO_OVERWRITE);
    }
    const QByteArray root = QFile::encodeName(destination) + '/';
    int entries = 0;
    qint64 unpacked = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        if (cancel && cancel->load())
            return QStringLiteral("cancelled");
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)
            return QStringLiteral("the archive is damaged: ") + QString::fromLocal8Bit(archive_error_string(in.get()));
        if (++entries > limits.maxEntries)
            return QStringLiteral("more than %1 entries").arg(limits.maxEntries);
        const QString name = entryName(entry);
        if (const QString problem = entryProblem(entry, name); !problem.isEmpty())
            return problem;
        if (archive_entry_size_is_set(entry))
            unpacked += archive_entry_size(entry);
        if (unpacked > limits.maxUnpackedBytes)
            return QStringLiteral("it unpacks to more than %1 bytes").arg(limits.maxUnpackedBytes);
        if (!out) {
            archive_read_data_skip(in.get());
            continue;
        }
        archive_entry_set_pathname(entry, (root + QFile::encodeName(name)).constData());
        if (const char* hard = archive_entry_hardlink(entry))
            archive_entry_set_hardlink(entry, (root + hard).constData());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return QStringLiteral("%1 cannot be unpacked: %2").arg(name, QString::fromLocal8Bit(archive_error_string(out.get())));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        qint64 written = 0;
        for (;;) {
            const int d = archive_read_data_block(in.get(), &block, &size, &offset);
            if (d == ARCHIVE_EOF)
                break;
            if (d != ARCHIVE_OK)
                return QStringLiteral("the archive is damaged: ") + QString::fromLocal8Bit(archive_error_string(in.get()));
            // The sizes in a zip's headers may lie: what is written counts.
            written += qint64(size);
            if (unpacked - (archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0) + written >
                limits.maxUnpackedBytes)
                return QStringLiteral("it unpacks to more than %1 bytes").arg(limits.maxUnpackedBytes);
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                return QStringLiteral("%1 cannot be written: %2").arg(name, QString::fromLocal8Bit(archive_error_string(out.get())));
            if (cancel && cancel->load())
                return QStringLiteral("cancelled");
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return QStringLiteral("%1 cannot be written: %2").arg(name, QString::fromLocal8Bit(archive_error_string(out.get())));
    }
    if (out && archive_write_close(out.get()) != ARCHIVE_OK)
        return QStringLiteral("the files cannot be finished: ") + QString::fromLocal8Bit(archive_error_string(out.get()));
    if (entries == 0)
        return QStringLiteral("the archive is empty");
    return {};
}

}  // namespace

QString ArchiveProblem(const QString& archive, const ArchiveLimits& limits)
{
    return walk(archive, limits, {}, nullptr);
}

QString UnpackArchive(const QString& archive, const QString& destination, const ArchiveLimits& limits,
                      const std::atomic<bool>* cancel)
{
    // A folder made here goes again whole on failure; one that was there keeps what it
    // had (nothing in it is overwritten).
    const bool made = !QFileInfo::exists(destination);
    if (!QDir().mkpath(destination))
        return QStringLiteral("the folder %1 cannot be made").arg(destination);
    const QString problem = walk(archive, limits, QFileInfo(destination).absoluteFilePath(), cancel);
    if (!problem.isEmpty() && made)
        QDir(destination).removeRecursively();
    return problem;
}

QString ExecutableProblem(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return QStringLiteral("the release has no executable %1").arg(info.fileName());
    if (info.isSymLink() || !info.isFile())
        return QStringLiteral("%1 is not a regular file").arg(info.fileName());
    auto header = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.read(20) : QByteArray();
    };
    const QByteArray theirs = header(path);
    const QByteArray ours = header(QStringLiteral("/proc/self/exe"));
    if (theirs.size() < 20 || !theirs.startsWith("\x7f" "ELF"))
        return QStringLiteral("%1 is not an ELF executable").arg(info.fileName());
    if (ours.size() < 20)
        return QStringLiteral("the running program's own header cannot be read");
    // Class (32/64 bits) and byte order, then the object type and the machine.
    if (theirs[4] != ours[4] || theirs[5] != ours[5])
        return QStringLiteral("%1 is built for another word size or byte order").arg(info.fileName());
    const bool little = theirs[5] == 1;
    auto half = [little](const QByteArray& b, int at) {
        return little ? (quint8(b[at]) | quint8(b[at + 1]) << 8) : (quint8(b[at]) << 8 | quint8(b[at + 1]));
    };
    const int type = half(theirs, 16);
    if (type != 2 && type != 3)
        return QStringLiteral("%1 is not an executable (ELF type %2)").arg(info.fileName()).arg(type);
    if (half(theirs, 18) != half(ours, 18))
        return QStringLiteral("%1 is built for another machine (ELF machine %2, this one %3)")
            .arg(info.fileName())
            .arg(half(theirs, 18))
            .arg(half(ours, 18));
    return {};
}

ZipShell::ZipShell(QObject* parent) : QObject(parent) {}

ZipShell::~ZipShell()
{
    Close();
}

void ZipShell::Close()
{
    ++generation_;
    cancel_ = true;
    if (worker_.joinable())
        worker_.join();
    op_ = OpNone;
}

void ZipShell::Decompress(const QString& zipFile, const QString& destination, const ArchiveLimits& limits)
{
    Close();
    cancel_ = false;
    op_ = OpDecompress;
    const QString result = destination.isEmpty() ? QFileInfo(zipFile).absolutePath() : destination;
    const int generation = generation_.load();
    // Unpack thread; the outcome is carried to this object's thread and dropped there
    // when Close() came first.
    worker_ = std::thread([this, zipFile, result, limits, generation] {
        const QString problem = UnpackArchive(zipFile, result, limits, &cancel_);
        QMetaObject::invokeMethod(
            this,
            [this, zipFile, result, problem, generation] {
                if (generation != generation_.load())
                    return;
                op_ = OpNone;
                if (problem.isEmpty())
                    emit DecompressCompleted(zipFile, result);
                else
                    emit Error(problem);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pellindrow::Updater
