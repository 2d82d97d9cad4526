#pragma once
// The download, check and unpacking of a chosen build, below the update window: the
// window starts it and shows what it reports. Main thread object; the download and the
// unzip run in the background and report here through events on the main thread.

#include "base/Clock.h"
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
    void fail(const QString& message);

    InstallTools tools_;
    HTTPSSocket socket_;
    ZipShell zip_;
    Timer timeout_{5000};
    BinaryInformation build_;
    QString downloadFile_;
    bool cancelled_ = false;
    bool running_ = false;
};

}  // namespace pellindrow::Updater
