#pragma once
// One update check: fetch the signed update-information document, prove it genuine,
// pick the releases to offer and hand them to the update window. Main thread only;
// the fetch is synchronous (at most 5 s per attempt).

#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace pellindrow::Updater {

class UpdateChecker;

// What the checker needs from the reader around it; the reader's windows and log
// implement it (app/AppUpdate.cpp), tests implement it with fakes.
class UpdateHost {
public:
    virtual ~UpdateHost() = default;
    // A line for the diagnostic log. Never given an address with credentials in it.
    virtual void Log(const QString& line) = 0;
    // The modal error dialog ("Try Again" / "Later"); true when the operator asked to retry.
    virtual bool AskTryAgain(const QString& message) = 0;
    virtual bool UpdateWindowIsOpen() = 0;
    virtual void OpenUpdateWindow(std::shared_ptr<UpdateChecker> checker, std::vector<UpdateInformation> releases) = 0;
};

class UpdateChecker : public QObject, public std::enable_shared_from_this<UpdateChecker> {
    Q_OBJECT
public:
    // Bits of AllowedInteraction.
    static constexpr quint32 kAllowErrorDialogs = 8;
    static constexpr quint32 kAllowUpdateWindow = 128;

    UpdateChecker(UpdateHost& host, const QString& prefFolder, const QString& prefFileName);
    ~UpdateChecker() override;

    bool Allow32bitTo64bitUpdates = true;
    quint32 AllowedInteraction = 0xFFFF;
    int AllowedStage = 0;
    bool AllowRedirection = false;
    QImage DefaultImage;
    bool DefaultUseTransparency = true;
    bool HonorIgnored = true;
    QStringList IgnoreVersionsPref;
    QString PrefFile;
    bool QuitOnCancelIfRequired = true;
    QString ServerPublicRSAKey;
    QString UpdateURL;
    // The highest version this reader has run (empty: none known); nothing below it is
    // offered, whatever the document says.
    QString HighestVersionRun;
    // The folder the installer replaces: the running program's own by default.
    QString ProgramFolder;
    InstallTools Tools;

    void Execute();
    void TestUpdate(const QString& data);
    void IgnoreVersion(const QString& version);
    void ResetIgnored() { IgnoreVersionsPref.clear(); }
    bool IsAllowed(quint32 flags) const;
    bool OSIsSupported() const;
    int Result() const { return mResult; }
    bool DryRun() const { return mDryRun; }
    UpdateHost& Host() const { return host_; }

    void LoadPrefs();
    void SavePrefs();

signals:
    void ReadyToInstall();
    void RequiredUpdateDeclined();

private:
    bool ProcessUpdateData(const QByteArray& data);
    bool HandleError(const QString& message);

    UpdateHost& host_;
    bool mDryRun = false;
    int mResult = ResultNotRun;
};

}  // namespace pellindrow::Updater
