#pragma once
// The download, check and unpacking of a chosen build, below the update window: the
// window starts it and shows what it reports. Main thread object; the download and the
// unpacking run in the background and report here through events on the main thread.
//
// Limits: the archive is capped at the size the build declares (else at
// InstallTools::maxArchiveBytes); the download must end within the overall deadline
// and bring in at least the minimum speed over every speed window, besides the 5 s
// inactivity timer; it is refused before it starts when the work folder's disk cannot
// hold the archive and what it unpacks to. Every failure removes what it downloaded
// and unpacked at once.

#include "base/Clock.h"
#include "update/Archive.h"
#include "update/HttpsSocket.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QObject>
#include <QStringList>

#include <memory>

namespace pellindrow::Updater {

class UpdateFlow : public QObject {
    Q_OBJECT
public:
    explicit UpdateFlow(InstallTools tools = {}, QObject* parent = nullptr);
    ~UpdateFlow() override;

    // Starts downloading `build` of `release`.
    void Start(const UpdateInformation& release, const BinaryInformation& build);
    // Stops whatever runs; later events are ignored.
    void Cancel();
    bool Cancelled() const { return cancelled_; }

    // Deleted when the window closes; the first only after a cancel.
    QStringList DeleteOnCancel;
    QStringList DeleteOnClose;
    void DeleteLeftovers();

    QString DownloadFile() const { return downloadFile_; }
    HTTPSSocket& Socket() { return socket_; }
    Timer& InactivityTimer() { return timeout_; }

signals:
    void Progress(int maximum, int value);
    void Message(const QString& text);
    // A line for the diagnostic log.
    void Log(const QString& line);
    void Failed(const QString& message);
    // The new program is unpacked; the initiater hands it to the installer script.
    void ReadyToInstall(std::shared_ptr<pellindrow::Updater::UpdateInitiater> initiater);

private:
    void onComplete(int status);
    void onUnpacked(const QString& zip, const QString& folder);
    void onSpeedCheck();
    void fail(const QString& message, const QString& logLine = {});

    InstallTools tools_;
    HTTPSSocket socket_;
    ZipShell zip_;
    Timer timeout_{5000};
    Timer deadline_;
    Timer speedCheck_;
    BinaryInformation build_;
    QString downloadFolder_;
    QString downloadFile_;
    qint64 received_ = 0;
    qint64 receivedAtLastCheck_ = 0;
    bool cancelled_ = false;
    bool running_ = false;
};

}  // namespace pellindrow::Updater
