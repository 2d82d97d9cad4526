#pragma once
// The update window: tells the operator that newer releases exist, shows the notes,
// lets the operator pick, skip, postpone or install, and shows the download and
// unpacking. On this unattended reader it presses its own install button 6 s after
// it opens and installs as soon as the new program is unpacked.

#include "base/Clock.h"
#include "update/UpdateChecker.h"
#include "update/NotesView.h"
#include "update/UpdateFlow.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace pellindrow::Updater {

// What the window needs from the reader around it (app/AppUpdate.cpp implements it;
// tests implement it with fakes). Main thread; the host outlives the window.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    // App.IsBeingUpdated.
    virtual void SetBeingUpdated(bool on) = 0;
    // Keeps the initiater until the program ends, whose release starts the install.
    virtual void StartUpdate(std::shared_ptr<UpdateInitiater> initiater) = 0;
    virtual void CancelUpdate() = 0;
    // Ends the program with `code`.
    virtual void Quit(int code) = 0;
    // App.Startup, after the window has closed.
    virtual void Startup() = 0;
    // A line for the diagnostic log.
    virtual void Log(const QString& line) = 0;
    // A link from the notes that asked for a window of its own (the system's browser).
    virtual void OpenExternally(const QUrl& url) = 0;
};

class UpdateWindow : public QWidget {
    Q_OBJECT
public:
    enum Stage { StageChoosing = 0, StageDownloading = 1, StageReadyToInstall = 2, StageShowingError = 3, StageCancelled = 4 };

    UpdateWindow(WindowHost& host, InstallTools tools = {});
    ~UpdateWindow() override;

    // The one open update window, or nullptr.
    static UpdateWindow* instance();

    void ChooseUpdate(std::shared_ptr<UpdateChecker> checker, std::vector<UpdateInformation> releases);
    void DisplayVersionInfo(int row);
    void HandleOKButton();
    void Cancel();
    void SkipVersion();
    void ShowError(const QString& message);

    Stage CurrentStage() const { return stage_; }
    QString AppName() const { return mAppName.isEmpty() ? UpdateLocale::kThisApplication : mAppName; }
    UpdateFlow& Flow() { return flow_; }
    // The notes as the view was given them, and the file they are loaded against.
    QString NotesHtml() const { return notesHtml_; }
    QString RelativeToFolderItem() const { return relativeTo_; }
    // The picture behind the controls, as it is drawn (transparency applied).
    QImage BackgroundImage() const { return background_; }

    NotesView* hvNotes;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QPushButton* btnSkipVersion;
    QLabel* lblMain;
    QLabel* lblSecondary;
    QLabel* Label1;
    QLabel* lblInstallMessage;
    QProgressBar* pbProgress;
    QLabel* lblVersions;
    QComboBox* pumUpdates;
    Timer AutoPressInstallTimer{6000};

    // The notes a release shows: its text, or the page its notes start with the
    // address of (or what follows the address when that page is missing or blank).
    static QString ProcessReleaseNotes(const QString& notes);

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    const BinaryInformation* UserSelectsBinary(const UpdateInformation& release);
    void onReady(std::shared_ptr<UpdateInitiater> initiater);

    WindowHost& host_;
    std::shared_ptr<UpdateChecker> checker_;
    std::vector<UpdateInformation> releases_;
    Stage stage_ = StageChoosing;
    int selected_ = -1;
    UpdateFlow flow_;
    std::shared_ptr<UpdateInitiater> initiater_;
    QString mAppName;
    QImage background_;
    QString notesHtml_;
    QString relativeTo_;
    bool quitting_ = false;
};

}  // namespace pellindrow::Updater
