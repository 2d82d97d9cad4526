#include "app/AppUpdate.h"

#include "app/App.h"
#include "update/HttpsSocket.h"
#include "update/UpdateDialogs.h"
#include "update/UpdateWindow.h"

#include <QApplication>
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
        host.startUpdate = [](std::shared_ptr<UpdateInitiater> initiater) {
            if (!initiater)
                return;
            initiater->Armed = true;
            // Runs when the program ends; a message cannot be shown any more then.
            initiater->onMessage = [](const QString& message) {
                if (App::exists())
                    App::instance().DebugMsg(QStringLiteral("update: ") + message);
            };
            App::instance().UpdateInitiater = initiater;
        };
        host.cancelUpdate = [] {
            App& app = App::instance();
            if (auto* initiater = qobject_cast<UpdateInitiater*>(app.UpdateInitiater.get()))
                initiater->Cancel();
            app.UpdateInitiater.reset();
        };
        host.quit = [](int code) { QApplication::exit(code); };
        host.startup = [] { App::instance().Startup(); };
        host.log = [](const QString& line) { App::instance().DebugMsg(line); };
        auto* window = new UpdateWindow(std::move(host));
        window->ChooseUpdate(std::move(checker), std::move(releases));
    }
};

}  // namespace

void CheckForUpdate(App& app)
{
    if (!app.IsConnected())
        return;
    static AppUpdateHost host;
    auto checker = std::make_shared<UpdateChecker>(host, QDir::currentPath(), QStringLiteral("Update_Preferences"));
    checker->ServerPublicRSAKey = app.config.updatePublicKey;
    checker->UpdateURL = app.config.updateUrl;
    app.DebugMsg(QStringLiteral("update: checking ") + Redacted(checker->UpdateURL));
    try {
        checker->Execute();
    } catch (const UpdaterException& e) {
        app.DebugMsg(QStringLiteral("update: ") + e.message());
    }
    app.DebugMsg(QStringLiteral("update: check result %1").arg(checker->Result()));
}

}  // namespace pellindrow::Updater
