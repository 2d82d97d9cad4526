/*
 * Takes a chosen build from its address to an unpacked program ready for the installer. Start
 * makes a work folder, checks the disk space and begins the download; onComplete checks status and
 * digest and starts unpacking; onUnpacked checks the result and emits ReadyToInstall. Three timers
 * watch the download for silence, total time and speed. Failures end in fail, which cleans up and
 * reports. The flags cancelled_ and running_ let handlers ignore events that arrive after the flow
 * has ended.
 */
#include "update/UpdateFlow.h"

#include <QDir>
#include <QFile>

#include <curl/curl.h>

namespace pellindrow::Updater {

namespace {

// Unpacked files take whole blocks; an archive's declared unpacked size is a floor.
constexpr qint64 kSpareBytes = 1024 * 1024;

// One decimal place: 1572864 bytes give "1.5 MB".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / (1024 * 1024), 'f', 1) + QStringLiteral(" MB");
}

}  // namespace

UpdateFlow::UpdateFlow(InstallTools tools, QObject* parent)
    : QObject(parent), tools_(std::move(tools))
{
    connect(&socket_, &HTTPSSocket::ReceiveProgress, this, [this](qint64 received, qint64 total) {
        if (cancelled_ || !running_)
            return;
        // Stored before the scaling below, because onSpeedCheck needs real bytes.
        received_ = received;
        // Keeps the bar's range near 1000 whatever the size.
        if (total > 1000) {
            // For a total of 5242880 the scale is 5242 and the bar's maximum becomes 1000; for
            // 2500 it is 2 and the maximum 1250.
            const qint64 scale = total / 1000;
            received /= scale;
            total /= scale;
        }
        emit Progress(int(total), int(received));
        // Starts the 5 s over again with each progress report, so only silence lets the timer
        // fire.
        timeout_.start(Timer::Mode::Single);
    });
    connect(&socket_, &HTTPSSocket::DownloadComplete, this, &UpdateFlow::onComplete);
    connect(&socket_, &HTTPSSocket::Error, this, [this](int code) {
        if (cancelled_ || !running_)
            return;
        // The transfer is stopped first, since fail deletes the folder it writes into.
        socket_.Disconnect();
        fail(UpdateLocale::kGenericErrorMessage + QStringLiteral("  (") + QString::number(code) + QLatin1Char(')'),
             code == CURLE_FILESIZE_EXCEEDED ? QStringLiteral("update: the archive is larger than allowed; download given up")
                                             : QString());
    });
    connect(&timeout_, &Timer::action, this, [this] {
        if (cancelled_ || !running_)
            return;
        socket_.Disconnect();
        fail(UpdateLocale::kTimedOutMessage, QStringLiteral("update: nothing arrived for 5 s; download given up"));
    });
    connect(&deadline_, &Timer::action, this, [this] {
        if (cancelled_ || !running_ || !socket_.IsConnected())
            return;
        socket_.Disconnect();
        fail(UpdateLocale::kTimedOutMessage, QStringLiteral("update: the download did not end within %1 s; given up")
                                                 .arg(tools_.downloadDeadlineSeconds));
    });
    connect(&speedCheck_, &Timer::action, this, &UpdateFlow::onSpeedCheck);
    connect(&zip_, &ZipShell::DecompressCompleted, this, &UpdateFlow::onUnpacked);
    connect(&zip_, &ZipShell::Error, this, [this](const QString& why) {
        // The archive goes even after a cancel; the rest of the folder is then left to
        // DeleteLeftovers.
        QFile::remove(downloadFile_);
        if (cancelled_)
            return;
        fail(UpdateLocale::kGenericErrorMessage, QStringLiteral("update: the archive was not unpacked: ") + why);
    });
}

UpdateFlow::~UpdateFlow()
{
    // Stops transfer, unpacking and timers while the members their handlers use still exist. It
    // deletes no files; that is DeleteLeftovers' work.
    Cancel();
}

void UpdateFlow::Start(const UpdateInformation& release, const BinaryInformation& build)
{
    Q_UNUSED(release);
    cancelled_ = false;
    running_ = true;
    build_ = build;
    // Both start at zero, so the first speed window counts from the beginning of the download.
    received_ = receivedAtLastCheck_ = 0;
    const QString folder = GetTemporaryFolder(tools_.workFolder);
    if (folder.isEmpty()) {
        fail(UpdateLocale::kGenericErrorMessage,
             QStringLiteral("update: no download folder could be made in %1").arg(tools_.workFolder));
        return;
    }
    downloadFolder_ = folder;
    // The folder is listed for a cancel only, because after a success it holds the program to be
    // installed. The archive, listed below, can go in either case.
    DeleteOnCancel.append(folder);
    downloadFile_ = QDir(folder).filePath(build.FileName().isEmpty() ? QStringLiteral("update.zip") : build.FileName());
    DeleteOnClose.append(downloadFile_);
    // The archive and what it unpacks to must both fit, with room to spare.
    if (build.Size >= 0) {
        // A Size of 50000000 with an UnpackedSize of 150000000 needs 201048576 bytes. An
        // undeclared unpacked size is negative and counts as zero.
        const qint64 need = build.Size + std::max<qint64>(build.UnpackedSize, 0) + kSpareBytes;
        const qint64 free = FreeBytes(folder);
        // A negative answer means the free space is not known, and the download goes ahead.
        if (free >= 0 && free < need) {
            fail(UpdateLocale::kGenericErrorMessage,
                 QStringLiteral("update: not enough free space for the download (%1 needed, %2 free)")
                     .arg(megabytes(need), megabytes(free)));
            return;
        }
    }
    const QString resolved = socket_.GetRedirectAddress(build.URL, 5, 5);
    socket_.GetToFile(resolved, downloadFile_, build.Size >= 0 ? build.Size : tools_.maxArchiveBytes);
    timeout_.start(Timer::Mode::Single);
    // A setting of zero or less is raised to one second, so the timers always get a positive
    // period.
    deadline_.setPeriod(std::max(1, tools_.downloadDeadlineSeconds) * 1000);
    deadline_.start(Timer::Mode::Single);
    speedCheck_.setPeriod(std::max(1, tools_.speedWindowSeconds) * 1000);
    // This timer repeats, one check per window; the other two fire once per start.
    speedCheck_.start(Timer::Mode::Multiple);
}

void UpdateFlow::onSpeedCheck()
{
    if (cancelled_ || !running_ || !socket_.IsConnected())
        return;
    // A trickle that keeps the inactivity timer happy still has to bring enough.
    const qint64 least = tools_.minBytesPerSecond * std::max(1, tools_.speedWindowSeconds);
    // At 1000 bytes per second over 10 s at least 10000 are due. Going from 18000 to 25000 brings
    // 7000, and the download is given up; exactly 10000 would pass.
    const qint64 brought = received_ - receivedAtLastCheck_;
    receivedAtLastCheck_ = received_;
    if (brought >= least)
        return;
    socket_.Disconnect();
    fail(UpdateLocale::kTimedOutMessage, QStringLiteral("update: the download brought %1 bytes in %2 s (at least %3 needed); "
                                                        "given up")
                                             .arg(brought)
                                             .arg(tools_.speedWindowSeconds)
                                             .arg(least));
}

void UpdateFlow::Cancel()
{
    // The flags are set before anything is stopped, so an event raised by the stopping itself is
    // already ignored.
    cancelled_ = true;
    running_ = false;
    socket_.Disconnect();
    zip_.Close();
    timeout_.stop();
    deadline_.stop();
    speedCheck_.stop();
}

void UpdateFlow::DeleteLeftovers()
{
    // Without a cancel the unpacked program must stay, as the installer still needs it.
    if (cancelled_)
        for (const QString& item : DeleteOnCancel)
            DeleteRecursive(item);
    for (const QString& item : DeleteOnClose)
        DeleteRecursive(item);
}

void UpdateFlow::fail(const QString& message, const QString& logLine)
{
    // Cleared first, so late events of the same download cannot report a second failure.
    running_ = false;
    timeout_.stop();
    deadline_.stop();
    speedCheck_.stop();
    // Nothing of a failed download stays on the reader's disk.
    if (!downloadFolder_.isEmpty())
        DeleteRecursive(downloadFolder_);
    if (!logLine.isEmpty())
        emit Log(logLine);
    // Emitted last: the state is settled and the files are gone by the time a listener reacts.
    emit Failed(message);
}

void UpdateFlow::onComplete(int status)
{
    if (cancelled_ || !running_)
        return;
    emit Progress(-1, 0);
    // running_ stays true during the check and the unpacking, so an inactivity timer left on would
    // fail any unpacking that takes over 5 s.
    timeout_.stop();
    deadline_.stop();
    speedCheck_.stop();
    // A completed transfer may still have delivered an error page; only 200 is accepted.
    if (status != 200) {
        fail(UpdateLocale::kGenericErrorMessage, QStringLiteral("update: the archive's address answered %1").arg(status));
        return;
    }
    // The digest is checked before the archive is opened, so altered or damaged data never reaches
    // the unpacker.
    if (!DigestsMatch(downloadFile_, build_, tools_.allowMd5Only)) {
        fail(UpdateLocale::kBadDownloadMessage,
             build_.SHA256.trimmed().isEmpty() && !tools_.allowMd5Only
                 ? QStringLiteral("update: the build carries no SHA-256 digest (update/allow_md5_only is off)")
                 : QStringLiteral("update: the archive's digest does not match"));
        return;
    }
    emit Message(UpdateLocale::kProcessingFileMessage);
    // Lies inside the download folder, so fail removes it along with the archive.
    const QString destination = QFileInfo(downloadFile_).absolutePath() + QStringLiteral("/decompressed");
    DeleteOnCancel.append(destination);
    ArchiveLimits limits;
    // A declared size tightens the limit; without one the default in ArchiveLimits stands.
    if (build_.UnpackedSize >= 0)
        limits.maxUnpackedBytes = build_.UnpackedSize;
    zip_.Decompress(downloadFile_, destination, limits);
}

void UpdateFlow::onUnpacked(const QString& zip, const QString& folder)
{
    // The archive is no longer needed once unpacked, cancelled or not.
    QFile::remove(zip);
    if (cancelled_)
        return;
    // Done before FirstReleaseItem looks through the folder, so these files are not there to be
    // found.
    DeleteDSStoreRecursive(folder);
    const QString item = FirstReleaseItem(folder);
    if (item.isEmpty()) {
        fail(UpdateLocale::kGenericErrorMessage, QStringLiteral("update: the archive holds no program folder"));
        return;
    }
    // Nothing is installed that this machine could not start.
    const QString problem = ExecutableProblem(QDir(item).filePath(build_.ExecutableName));
    // The name is tested by itself too, since an empty one makes filePath() give the folder
    // instead of a program.
    if (build_.ExecutableName.isEmpty() || !problem.isEmpty()) {
        fail(UpdateLocale::kGenericErrorMessage,
             QStringLiteral("update: ") + (problem.isEmpty() ? QStringLiteral("the build names no executable") : problem));
        return;
    }
    // The flow ends here without deleting anything; the initiater is told the folder that holds
    // the new program.
    running_ = false;
    auto initiater = std::make_shared<UpdateInitiater>(item, build_.ExecutableName, tools_);
    initiater->DownloadFolder = downloadFolder_;
    emit ReadyToInstall(std::move(initiater));
}

}  // namespace pellindrow::Updater
