#include "app/AppUpdate.h"

#include "app/App.h"
#include "update/HttpsSocket.h"
#include "update/Install.h"
#include "update/UpdateDialogs.h"
#include "update/UpdateInfo.h"
#include "update/UpdateStatus.h"
#include "update/UpdateWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>

namespace pellindrow::Updater {

namespace {

InstallTools toolsFor(const App& app)
{
    InstallTools tools;
    tools.scriptOutput = app.file.updateInstallerLog;
    tools.workFolder = app.file.updateWorkFolder();
    tools.maxArchiveBytes = qint64(app.file.updateMaxArchiveMb) * 1024 * 1024;
    tools.downloadDeadlineSeconds = app.file.updateDownloadDeadlineSeconds;
    tools.minBytesPerSecond = app.file.updateMinBytesPerSecond;
    tools.allowMd5Only = app.file.updateAllowMd5Only;
    tools.confirmSeconds = app.file.updateConfirmSeconds;
    return tools;
}

// The reader as the update check, its window and the installer see it. One per
// application object, its child, so a checker or window that outlives a check still
// reaches it. Main thread.
class AppUpdateHost final : public QObject,
                            public UpdateHost,
                            public WindowHost,
                            public UpdateInitiater::MessageHost {
public:
    explicit AppUpdateHost(App& app) : QObject(&app), app_(app) { setObjectName(QStringLiteral("AppUpdateHost")); }

    static AppUpdateHost& of(App& app)
    {
        if (auto* host = app.findChild<AppUpdateHost*>(QStringLiteral("AppUpdateHost"), Qt::FindDirectChildrenOnly))
            return *host;
        return *new AppUpdateHost(app);
    }

    // UpdateHost
    void Log(const QString& line) override { app_.DebugMsg(line); }
    bool AskTryAgain(const QString& message) override { return AskTryAgainDialog(message); }
    bool UpdateWindowIsOpen() override { return UpdateWindow::instance() != nullptr; }
    void OpenUpdateWindow(std::shared_ptr<UpdateChecker> checker, std::vector<UpdateInformation> releases) override
    {
        auto* window = new UpdateWindow(*this, toolsFor(app_));
        window->ChooseUpdate(std::move(checker), std::move(releases));
    }

    // WindowHost
    void SetBeingUpdated(bool on) override { app_.IsBeingUpdated = on; }
    void StartUpdate(std::shared_ptr<UpdateInitiater> initiater) override
    {
        Updater::StartUpdate(app_, std::move(initiater));
    }
    void CancelUpdate() override { Updater::CancelUpdate(app_); }
    // The window closes as the program quits (its leftovers go; no start-up follows).
    void Quit(int code) override
    {
        if (UpdateWindow* window = UpdateWindow::instance())
            window->close();
        QApplication::exit(code);
    }
    void Startup() override { app_.Startup(); }
    void OpenExternally(const QUrl& url) override { QDesktopServices::openUrl(url); }

    // UpdateInitiater::MessageHost: runs while the program ends (the application's
    // close handler releases the initiater); the event loop is still there for a box,
    // which closes by itself after 60 s.
    void ShowInstallMessage(const QString& message) override
    {
        app_.DebugMsg(QStringLiteral("update: ") + message);
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            ShowMessageDialog(message);
    }

private:
    App& app_;
};

}  // namespace

void StartUpdate(App& app, std::shared_ptr<UpdateInitiater> initiater)
{
    if (!initiater)
        return;
    initiater->Armed = true;
    initiater->messageHost = &AppUpdateHost::of(app);
    app.UpdateInitiater = std::move(initiater);
}

void CancelUpdate(App& app)
{
    if (auto* initiater = qobject_cast<UpdateInitiater*>(app.UpdateInitiater.get()))
        initiater->Cancel();
    app.UpdateInitiater.reset();
}

void CheckForUpdate(App& app)
{
    if (!app.IsConnected())
        return;
    auto checker =
        std::make_shared<UpdateChecker>(AppUpdateHost::of(app), QDir::currentPath(), QStringLiteral("Update_Preferences"));
    checker->ServerPublicRSAKey = app.file.updatePublicKey;
    checker->UpdateURL = app.file.updateUrl;
    checker->HighestVersionRun = LoadHighestVersionRun(app.file.highestVersionFile());
    checker->Tools = toolsFor(app);
    app.DebugMsg(QStringLiteral("update: checking ") + Redacted(checker->UpdateURL));
    try {
        checker->Execute();
    } catch (const UpdaterException& e) {
        app.DebugMsg(QStringLiteral("update: ") + e.message());
    }
    app.DebugMsg(QStringLiteral("update: check result %1").arg(checker->Result()));
}

void ReaderIsUp(App& app)
{
    ConfirmRunning(app.file.highestVersionFile());
    // Downloads and scripts of an install that was cut short stay in the reader's own
    // folder; with no update under way, they are of no use to anyone.
    if (UpdateWindow::instance() || app.UpdateInitiater)
        return;
    const QDir work(app.file.updateWorkFolder());
    for (const QString& name : work.entryList({QStringLiteral("pellindrow-update-*"), QStringLiteral("pellindrow-running-*")},
                                              QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        DeleteRecursive(work.filePath(name));
}

}  // namespace pellindrow::Updater
