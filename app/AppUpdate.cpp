#include "app/AppUpdate.h"

#include "app/App.h"
#include "update/HttpsSocket.h"
#include "update/UpdateDialogs.h"
#include "update/UpdateWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>

namespace pellindrow::Updater {

namespace {

// Main thread; lives for the process, so a checker the window holds can always reach it.
class AppUpdateHost final : public UpdateHost {
public:
    void Log(const QString& line) override { App::instance().DebugMsg(line); }
    bool AskTryAgain(const QString& message) override { return AskTryAgainDialog(message); }
    bool UpdateWindowIsOpen() override { return UpdateWindow::instance() != nullptr; }
    void OpenUpdateWindow(std::shared_ptr<UpdateChecker> checker, std::vector<UpdateInformation> releases) override
    {
        WindowHost host;
        host.setBeingUpdated = [](bool on) { App::instance().IsBeingUpdated = on; };
        host.startUpdate = [](std::shared_ptr<UpdateInitiater> initiater) { StartUpdate(App::instance(), std::move(initiater)); };
        host.cancelUpdate = [] { CancelUpdate(App::instance()); };
        // The window closes as the program quits (its leftovers go; no start-up follows).
        host.quit = [](int code) {
            if (UpdateWindow* window = UpdateWindow::instance())
                window->close();
            QApplication::exit(code);
        };
        host.startup = [] { App::instance().Startup(); };
        host.log = [](const QString& line) { App::instance().DebugMsg(line); };
        host.openExternally = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        InstallTools tools;
        tools.scriptOutput = App::instance().file.updateInstallerLog;
        auto* window = new UpdateWindow(std::move(host), tools);
        window->ChooseUpdate(std::move(checker), std::move(releases));
    }
};

}  // namespace

void StartUpdate(App& app, std::shared_ptr<UpdateInitiater> initiater)
{
    if (!initiater)
        return;
    initiater->Armed = true;
    // Runs while the program ends (the application's close handler releases it): the
    // event loop is still there for a box, which closes by itself after 60 s.
    initiater->onMessage = [](const QString& message) {
        if (App::exists())
            App::instance().DebugMsg(QStringLiteral("update: ") + message);
        if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            ShowMessageDialog(message);
    };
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
    static AppUpdateHost host;
    auto checker = std::make_shared<UpdateChecker>(host, QDir::currentPath(), QStringLiteral("Update_Preferences"));
    checker->ServerPublicRSAKey = app.file.updatePublicKey;
    checker->UpdateURL = app.file.updateUrl;
    app.DebugMsg(QStringLiteral("update: checking ") + Redacted(checker->UpdateURL));
    try {
        checker->Execute();
    } catch (const UpdaterException& e) {
        app.DebugMsg(QStringLiteral("update: ") + e.message());
    }
    app.DebugMsg(QStringLiteral("update: check result %1").arg(checker->Result()));
}

}  // namespace pellindrow::Updater
