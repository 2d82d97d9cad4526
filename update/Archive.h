#pragma once
// Release archives: checked and unpacked by one parser (libarchive), so what is checked
// is exactly what lands on disk, and the executable checked before anything is
// installed. Refused: names that are absolute or hold "..", links (symbolic or hard)
// whose target leaves the release folder once its contents are copied into the program
// folder, special files (devices, pipes, sockets), set-id bits, world-writable modes,
// more than a set number of entries, and more than the unpacked size allowed.

#include <QObject>
#include <QString>

#include <atomic>
#include <thread>

namespace pellindrow::Updater {

struct ArchiveLimits {
    int maxEntries = 10000;
    // What the entries may unpack to in all (the build's declared unpacked size).
    qint64 maxUnpackedBytes = 1024LL * 1024 * 1024;
};

// Reads every entry of `archive` and refuses it as above; empty when acceptable, else
// why not. Nothing is written.
QString ArchiveProblem(const QString& archive, const ArchiveLimits& limits = {});
// Checks and unpacks `archive` into `destination` (made when missing, and then removed
// again whole on any refusal or error; existing files are never overwritten). Empty on success, else why not. `cancel` (may be null) stops
// it; a cancelled unpack removes what it made.
QString UnpackArchive(const QString& archive, const QString& destination, const ArchiveLimits& limits = {},
                      const std::atomic<bool>* cancel = nullptr);

// Why `path` is not an executable this machine can run (a regular ELF executable of
// the running program's own class, byte order and architecture), or empty.
QString ExecutableProblem(const QString& path);

// Unpacks in the background; the outcome arrives on the thread that owns this object
// (the main thread).
class ZipShell : public QObject {
    Q_OBJECT
public:
    explicit ZipShell(QObject* parent = nullptr);
    ~ZipShell() override;
    enum Operation { OpNone = 0, OpCompress = 1, OpDecompress = 2 };
    // Unpacks `zipFile` into `destination` (the archive's folder when empty).
    void Decompress(const QString& zipFile, const QString& destination, const ArchiveLimits& limits = {});
    Operation CurrentOperation() const { return op_; }
    bool IsRunning() const { return op_ != OpNone; }
    // Stops a running unpack; no signal of it arrives.
    void Close();

signals:
    void DecompressCompleted(const QString& zipFile, const QString& resultFolder);
    void Error(const QString& why);

private:
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    std::atomic<int> generation_{0};
    Operation op_ = OpNone;
};

}  // namespace pellindrow::Updater
