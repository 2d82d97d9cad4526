#include "update/UpdateFlow.h"

#include <QDir>
#include <QFile>

namespace pellindrow::Updater {

UpdateFlow::UpdateFlow(InstallTools tools, QObject* parent)
    : QObject(parent), tools_(std::move(tools)), zip_(tools_.unzip)
{
    connect(&socket_, &HTTPSSocket::ReceiveProgress, this, [this](qint64 received, qint64 total) {
        if (cancelled_ || !running_)
            return;
        // Keeps the bar's range near 1000 whatever the size.
        if (total > 1000) {
            const qint64 scale = total / 1000;
            received /= scale;
            total /= scale;
        }
        emit Progress(int(total), int(received));
        timeout_.start(Timer::Mode::Single);
    });
    connect(&socket_, &HTTPSSocket::DownloadComplete, this, &UpdateFlow::onComplete);
    connect(&socket_, &HTTPSSocket::Error, this, [this](int code) {
        if (cancelled_ || !running_)
            return;
        socket_.Disconnect();
        timeout_.stop();
        fail(UpdateLocale::kGenericErrorMessage + QStringLiteral("  (") + QString::number(code) + QLatin1Char(')'));
    });
    connect(&timeout_, &Timer::action, this, [this] {
        if (cancelled_ || !running_)
            return;
        socket_.Disconnect();
        fail(UpdateLocale::kTimedOutMessage);
    });
    connect(&zip_, &ZipShell::DecompressCompleted, this, &UpdateFlow::onUnpacked);
    connect(&zip_, &ZipShell::Error, this, [this](const QString& why) {
        QFile::remove(downloadFile_);
        if (cancelled_)
            return;
        emit Log(QStringLiteral("update: the archive was not unpacked: ") + why);
        fail(UpdateLocale::kGenericErrorMessage);
    });
}

UpdateFlow::~UpdateFlow()
{
    Cancel();
}

void UpdateFlow::Start(const UpdateInformation& release, const BinaryInformation& build)
{
    Q_UNUSED(release);
    cancelled_ = false;
    running_ = true;
    build_ = build;
    const QString folder = GetTemporaryFolder();
    if (folder.isEmpty()) {
        fail(UpdateLocale::kGenericErrorMessage);
        return;
    }
    DeleteOnCancel.append(folder);
    downloadFile_ = QDir(folder).filePath(build.FileName().isEmpty() ? QStringLiteral("update.zip") : build.FileName());
    DeleteOnClose.append(downloadFile_);
    const QString resolved = socket_.GetRedirectAddress(build.URL, 5, 5);
    socket_.GetToFile(resolved, downloadFile_);
    timeout_.start(Timer::Mode::Single);
}

void UpdateFlow::Cancel()
{
    cancelled_ = true;
    running_ = false;
    socket_.Disconnect();
    zip_.Close();
    timeout_.stop();
}

void UpdateFlow::DeleteLeftovers()
{
    if (cancelled_)
        for (const QString& item : DeleteOnCancel)
            DeleteRecursive(item);
    for (const QString& item : DeleteOnClose)
        DeleteRecursive(item);
}

void UpdateFlow::fail(const QString& message)
{
    running_ = false;
    emit Failed(message);
}

void UpdateFlow::onComplete(int status)
{
    if (cancelled_ || !running_)
        return;
    emit Progress(-1, 0);
    timeout_.stop();
    if (status != 200) {
        fail(UpdateLocale::kGenericErrorMessage);
        return;
    }
    if (!DigestsMatch(downloadFile_, build_)) {
        fail(UpdateLocale::kBadDownloadMessage);
        return;
    }
    emit Message(UpdateLocale::kProcessingFileMessage);
    const QString destination = QFileInfo(downloadFile_).absolutePath() + QStringLiteral("/decompressed");
    DeleteOnCancel.append(destination);
    zip_.Decompress(downloadFile_, destination);
}

void UpdateFlow::onUnpacked(const QString& zip, const QString& folder)
{
    QFile::remove(zip);
    if (cancelled_)
        return;
    DeleteDSStoreRecursive(folder);
    const QString item = FirstReleaseItem(folder);
    if (item.isEmpty()) {
        fail(UpdateLocale::kGenericErrorMessage);
        return;
    }
    running_ = false;
    emit ReadyToInstall(std::make_shared<UpdateInitiater>(item, build_.ExecutableName, tools_));
}

}  // namespace pellindrow::Updater
