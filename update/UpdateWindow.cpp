/*
 * Offers newer releases, downloads the chosen one and hands the result to the host, driven by
 * `stage_`. ChooseUpdate fills the list and DisplayVersionInfo shows one row. HandleOKButton,
 * pressed by hand or by the timer, starts `flow_`, whose signals come back to the progress bar,
 * ShowError or onReady. onReady stores the initiater and calls HandleOKButton again, which this
 * time passes it to the host and quits. Cancel and SkipVersion leave through close(), and
 * closeEvent then lets the host start up normally unless the program is quitting.
 */
#include "update/UpdateWindow.h"

#include "update/HttpsSocket.h"
#include "update/UpdateDialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStringDecoder>

#include <algorithm>

namespace pellindrow::Updater {

namespace {

// Returned by reference so that the constructor, closeEvent and the destructor can set it. A
// QPointer turns null by itself when the widget is destroyed, so instance() cannot hand out a
// dangling pointer.
QPointer<UpdateWindow>& theWindow()
{
    static QPointer<UpdateWindow> window;
    return window;
}

// The parent widget owns the label and deletes it, so the window keeps plain pointers and its
// destructor frees no controls. The text is white because the window behind it is filled with
// black.
QLabel* label(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setGeometry(geometry);
    l->setStyleSheet(QStringLiteral("color: white;"));
    return l;
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, const QRect& geometry)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(geometry);
    return b;
}

// Grows downwards only: the top left corner stays where it is.
void taller(QWidget* w, int by)
{
    w->resize(w->width(), w->height() + by);
}

}  // namespace

UpdateWindow* UpdateWindow::instance()
{
    return theWindow().data();
}

UpdateWindow::UpdateWindow(WindowHost& host, InstallTools tools)
    : QWidget(nullptr, Qt::FramelessWindowHint), host_(host), flow_(std::move(tools))
{
    // Registered before any control exists; closeEvent takes it out again, and the destructor does
    // so for a window that was never closed.
    theWindow() = this;
    setObjectName(QStringLiteral("UpdateWindow"));
    // close() therefore also destroys the window, so nobody may keep a pointer to it after
    // closing; instance() is the way to ask for it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(UpdateLocale::kWindowTitle);
    setFixedSize(320, 450);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);

    hvNotes = new NotesView(this);
    hvNotes->setGeometry(20, 342, 217, 27);
    connect(hvNotes->newWindowPage(), &NewWindowPage::openExternally, this,
            [this](const QUrl& url) { host_.OpenExternally(url); });
    btnOK = button(this, "btnOK", UpdateLocale::kInstallButton, QRect(94, 63, 150, 29));
    btnOK->setDefault(true);
    btnCancel = button(this, "btnCancel", UpdateLocale::kRemindMeLaterButton, QRect(94, 111, 150, 29));
    btnSkipVersion = button(this, "btnSkipVersion", UpdateLocale::kSkipVersionButton, QRect(20, 381, 150, 20));
    lblMain = label(this, "lblMain", QString(), QRect(20, 406, 299, 20));
    QFont bold = lblMain->font();
    bold.setBold(true);
    lblMain->setFont(bold);
    lblSecondary = label(this, "lblSecondary", QString(), QRect(11, 20, 299, 31));
    lblSecondary->setWordWrap(true);
    QFont big = lblSecondary->font();
    big.setPointSize(20);
    lblSecondary->setFont(big);
    QFont smallBold = bold;
    // Two points below the bold font but never under 7: 10 gives 8, while 8 gives 7 instead of 6.
    // A font sized in pixels reports -1 points and also ends up at 7.
    smallBold.setPointSize(std::max(7, bold.pointSize() - 2));
    Label1 = label(this, "Label1", UpdateLocale::kReleaseNotesLabel, QRect(20, 257, 239, 26));
    Label1->setFont(smallBold);
    lblInstallMessage = label(this, "lblInstallMessage", UpdateLocale::kDownloadingMessage, QRect(128, 152, 82, 23));
    lblInstallMessage->setWordWrap(true);
    lblInstallMessage->hide();
    pbProgress = new QProgressBar(this);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setGeometry(94, 173, 150, 12);
    pbProgress->setTextVisible(false);
    pbProgress->hide();
    lblVersions = label(this, "lblVersions", UpdateLocale::kVersionsLabel, QRect(20, 304, 126, 26));
    lblVersions->setFont(smallBold);
    pumUpdates = new QComboBox(this);
    pumUpdates->setObjectName(QStringLiteral("pumUpdates"));
    pumUpdates->setGeometry(20, 279, 142, 26);

    // Opening.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().topLeft());
    // The layout above is for a window 450 high; these four controls then grow by 10, and the
    // window with them. btnOK, for example, now ends at 63 + 39 = 102, still above btnCancel at
    // 111.
    for (QWidget* w : {static_cast<QWidget*>(btnCancel), static_cast<QWidget*>(btnOK),
                       static_cast<QWidget*>(btnSkipVersion), static_cast<QWidget*>(pumUpdates)})
        taller(w, 10);
    setFixedSize(320, 460);
    // A file name that is never written: the notes' relative addresses resolve against it.
    relativeTo_ = TemporaryName(QStringLiteral("pellindrow-notes-XXXXXX.html"));
    // Without a name there is nothing to delete at closing, and the notes get an empty base
    // address.
    if (!relativeTo_.isEmpty())
        flow_.DeleteOnClose.append(relativeTo_);

    // Connected only after all controls exist, since the slots use nearly all of them.
    connect(btnOK, &QPushButton::clicked, this, &UpdateWindow::HandleOKButton);
    connect(btnCancel, &QPushButton::clicked, this, &UpdateWindow::Cancel);
    connect(btnSkipVersion, &QPushButton::clicked, this, &UpdateWindow::SkipVersion);
    connect(pumUpdates, &QComboBox::currentIndexChanged, this, &UpdateWindow::DisplayVersionInfo);
    // Main thread: nobody touched the window for 6 s.
    connect(&AutoPressInstallTimer, &Timer::action, this, [this] { btnOK->click(); });

    // The handlers for progress, messages and failures check for StageCancelled, because the flow
    // may still report something after Cancel has run. A negative maximum means the total is
    // unknown; the range 0 to 0 makes the bar show plain activity instead of a share.
    connect(&flow_, &UpdateFlow::Progress, this, [this](int maximum, int value) {
        if (stage_ == StageCancelled)
            return;
        if (maximum < 0) {
            pbProgress->setRange(0, 0);
        } else {
            pbProgress->setRange(0, maximum);
            pbProgress->setValue(value);
        }
    });
    connect(&flow_, &UpdateFlow::Message, this, [this](const QString& text) {
        if (stage_ != StageCancelled)
            lblInstallMessage->setText(text);
    });
    connect(&flow_, &UpdateFlow::Log, this, [this](const QString& line) { host_.Log(line); });
    connect(&flow_, &UpdateFlow::Failed, this, [this](const QString& message) {
        if (stage_ != StageCancelled)
            ShowError(message);
    });
    connect(&flow_, &UpdateFlow::ReadyToInstall, this, &UpdateWindow::onReady);

    host_.SetBeingUpdated(true);
    // Counts from construction, not from ChooseUpdate. If it fires before any release is selected,
    // HandleOKButton finds `selected_` at -1 and does nothing.
    AutoPressInstallTimer.start(Timer::Mode::Single);
}

// closeEvent has normally cleared the entry already, and a newer window may have registered since.
// The comparison keeps this late destruction from wiping out the newer one.
UpdateWindow::~UpdateWindow()
{
    if (theWindow() == this)
        theWindow() = nullptr;
}

void UpdateWindow::ChooseUpdate(std::shared_ptr<UpdateChecker> checker, std::vector<UpdateInformation> releases)
{
    checker_ = std::move(checker);
    stage_ = StageChoosing;
    // The selection has read every version; a malformed one sorts last.
    std::stable_sort(releases.begin(), releases.end(), [](const UpdateInformation& a, const UpdateInformation& b) {
        // Newest first: 1.2, a malformed one and 2.0 become 2.0, 1.2, malformed. Two malformed
        // versions compare as equal, which keeps the ordering valid, and the stable sort leaves
        // them in the order they came.
        const std::optional<Version> va = ParseVersion(a.Version), vb = ParseVersion(b.Version);
        return va && (!vb || CompareVersions(*va, *vb) > 0);
    });
    releases_ = std::move(releases);
    {
        // Blocked because clear() and the first addItem change the current index, which would load
        // the notes of a release while the list is still being filled.
        const QSignalBlocker block(pumUpdates);
        pumUpdates->clear();
        for (const UpdateInformation& r : releases_)
            pumUpdates->addItem(r.Version);
    }
    pumUpdates->setCurrentIndex(0);
    // Called directly because the combo box already stands on row 0 after the first addItem, so
    // setCurrentIndex(0) changes nothing and sends no signal. With an empty list this returns at
    // once and `selected_` stays as it was.
    DisplayVersionInfo(0);
    if (releases_.size() == 1) {
        lblVersions->hide();
        pumUpdates->hide();
    }
    show();
}

// Waits for the network when the notes start with an address, so showing such a release holds up
// its caller for that time. The address is first followed through its redirects, then the page is
// fetched.
QString UpdateWindow::ProcessReleaseNotes(const QString& notes)
{
    if (notes.isEmpty())
        return QStringLiteral("<b>") + UpdateLocale::kNoUpdateInfoMessage + QStringLiteral("</b>");
    const NotesAddress a = SplitNotesAddress(notes);
    if (!a.found)
        return notes;
    HTTPSSocket socket;
    const QString resolved = socket.GetRedirectAddress(a.address, 5, 5);
    const HTTPSSocket::Response r = socket.Get(resolved, 5);
    if (r.status == 404 || r.errorCode != 0 || r.body.trimmed().isEmpty())
        return a.rest.trimmed();
    // The page's own charset declaration decides how its bytes are read; a missing or unknown one
    // falls back to UTF-8.
    const QString charset = MetaCharset(r.body);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(r.body);
    }
    return QString::fromUtf8(r.body);
}

// Also the slot of the combo box, which reports -1 when it has no current row; the range check
// catches that. Rows of `pumUpdates` and indexes of `releases_` must always match.
void UpdateWindow::DisplayVersionInfo(int row)
{
    if (row < 0 || row >= int(releases_.size()))
        return;
    selected_ = row;
    const UpdateInformation& release = releases_[size_t(row)];
    // Set before the texts are built, because AppName() below reads it.
    mAppName = release.AppName;
    QString secondary = releases_.size() == 1 ? UpdateLocale::kSecondaryNoticeOne : UpdateLocale::kSecondaryNoticeMultiple;
    secondary.replace(QLatin1String("<<NewVersion>>"), release.Version);
    secondary.replace(QLatin1String("<<ThisVersion>>"), AppVersionString());
    lblSecondary->setText(secondary);
    lblMain->setText(QString(UpdateLocale::kMainNotice).replace(QLatin1String("<<AppName>>"), AppName()));
    QImage picture = release.Image();
    bool transparent = release.UseTransparency;
    // The default picture brings its own transparency setting along; the release's setting applies
    // only to the release's own picture.
    if (picture.isNull() && checker_) {
        picture = checker_->DefaultImage;
        transparent = checker_->DefaultUseTransparency;
    }
    // Without transparency the picture is drawn opaque: its alpha channel is dropped.
    if (!picture.isNull() && !transparent)
        picture = picture.convertToFormat(QImage::Format_ARGB32).convertToFormat(QImage::Format_RGB32);
    background_ = picture;
    notesHtml_ = ProcessReleaseNotes(release.ReleaseNotes);
    hvNotes->ShowNotes(notesHtml_, QUrl::fromLocalFile(relativeTo_));
    update();
}

// Returns null when the operator cancels or no usable build exists, and HandleOKButton then stays
// in StageChoosing. A question is asked only if a 64-bit build exists and the checker does not
// forbid the change.
const BinaryInformation* UpdateWindow::UserSelectsBinary(const UpdateInformation& release)
{
    if (checker_ && !checker_->Allow32bitTo64bitUpdates)
        return release.PlatformBinary32bit();
    const BinaryInformation* b32 = release.PlatformBinary32bit();
    const BinaryInformation* b64 = release.PlatformBinary64bit();
    if (!b64)
        return b32;
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("UpdateBitnessDialog"));
    box.setText(UpdateLocale::kCurrenlyUsing32bitMessage + QLatin1Char(' ') +
                (b32 ? UpdateLocale::kChooseBetweenBitsMessage : UpdateLocale::kChoose64bitMessage));
    box.setInformativeText(UpdateLocale::kExplain64bitMessage);
    // Without a 32-bit build there is nothing to stay with, so this button is left out and the
    // other one reads as plain consent. `stay` is then null, hence the check before it is compared
    // with the answer.
    QPushButton* stay = b32 ? box.addButton(UpdateLocale::kUse32bitLabel, QMessageBox::AcceptRole) : nullptr;
    QPushButton* go = box.addButton(b32 ? UpdateLocale::kUse64bitLabel : UpdateLocale::kProceedButton, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(UpdateLocale::kCancelButton, QMessageBox::RejectRole);
    box.setEscapeButton(cancel);
    QAbstractButton* answer = ExecAutoClosing(box, cancel);
    if (stay && answer == stay)
        return b32;
    if (answer == go)
        return b64;
    return nullptr;
}

// Does one of two things by stage: starts the download from StageChoosing, or hands over and quits
// from StageReadyToInstall. In other stages it only stops the timer, so a second press during a
// download cannot start another one.
void UpdateWindow::HandleOKButton()
{
    AutoPressInstallTimer.stop();
    if (stage_ == StageReadyToInstall) {
        // The reader holds the only reference from here on: releasing it at the
        // program's end is what starts the installer script.
        host_.StartUpdate(std::move(initiater_));
        initiater_.reset();
        // Set before Quit so that a closeEvent during the shutdown does not call the host's
        // Startup.
        quitting_ = true;
        host_.Quit(0);
        return;
    }
    if (stage_ != StageChoosing || selected_ < 0)
        return;
    // The release and the build are copied, so the dialogs below, which run while the window lives
    // on, and the download do not depend on entries of `releases_`.
    const UpdateInformation release = releases_[size_t(selected_)];
    const BinaryInformation* chosen = UserSelectsBinary(release);
    if (!chosen)
        return;
    const BinaryInformation build = *chosen;
    if (release.RequiresPayment) {
        QMessageBox box(this);
        box.setObjectName(QStringLiteral("UpdatePaymentDialog"));
        box.setText(UpdateLocale::kPaymentRequiredMessage);
        QPushButton* proceed = box.addButton(UpdateLocale::kProceedButton, QMessageBox::AcceptRole);
        QPushButton* cancel = box.addButton(UpdateLocale::kCancelButton, QMessageBox::RejectRole);
        box.setEscapeButton(cancel);
        if (ExecAutoClosing(box, cancel) != proceed)
            return;
    }
    btnOK->setEnabled(false);
    btnCancel->setText(UpdateLocale::kStopButton);
    btnSkipVersion->hide();
    pbProgress->show();
    lblInstallMessage->show();
    pumUpdates->setEnabled(false);
    stage_ = StageDownloading;
    // A dry run stops here: the window looks as if it were downloading, but the flow is never
    // started.
    if (checker_ && checker_->DryRun()) {
        lblInstallMessage->setText(UpdateLocale::kDryRunMessage);
        return;
    }
    lblInstallMessage->setText(UpdateLocale::kDownloadingMessage);
    flow_.Start(release, build);
}

// A result that arrives after Cancel is dropped here without being stored. Otherwise the stage
// must be set before HandleOKButton is called, since that is what selects its hand-over branch.
void UpdateWindow::onReady(std::shared_ptr<UpdateInitiater> initiater)
{
    if (stage_ == StageCancelled)
        return;
    initiater_ = std::move(initiater);
    stage_ = StageReadyToInstall;
    btnOK->setEnabled(true);
    btnOK->setText(UpdateLocale::kQuitButton);
    btnCancel->show();
    btnCancel->setText(UpdateLocale::kCancelButton);
    pbProgress->hide();
    lblInstallMessage->setText(UpdateLocale::kReadyMessage);
    // Unattended: go on at once.
    HandleOKButton();
}

void UpdateWindow::Cancel()
{
    // Set first, so that anything the flow still sends while it is being cancelled is ignored by
    // the handlers.
    stage_ = StageCancelled;
    selected_ = -1;
    if (initiater_) {
        // Must come before the release: letting go of the last reference is what starts the
        // installer, so an initiater that was not cancelled would install after all.
        initiater_->Cancel();
        initiater_.reset();
    }
    host_.CancelUpdate();
    flow_.Cancel();
    // Refusing a required update ends the program instead of closing the window, if the checker is
    // set up that way. A dry run never quits here.
    if (checker_ && checker_->QuitOnCancelIfRequired && !checker_->DryRun() &&
        checker_->Result() == ResultRequiredUpdate) {
        quitting_ = true;
        host_.Quit(0);
        return;
    }
    close();
}

void UpdateWindow::SkipVersion()
{
    AutoPressInstallTimer.stop();
    if (selected_ < 0)
        return;
    const UpdateInformation& release = releases_[size_t(selected_)];
    // A running version below the release's minimum may not skip it: with 1.4 running and a
    // minimum of 1.5 the comparison is negative, the message appears and nothing is marked. An
    // empty or malformed minimum does not block skipping.
    if (!release.MinimumRequiredVersion.isEmpty() &&
        IsVersionWellFormed(release.MinimumRequiredVersion) &&
        CompareVersions(AppVersionString(), release.MinimumRequiredVersion) < 0) {
        ShowMessageDialog(QString(UpdateLocale::kCannotSkipVersionsMessage)
                              .replace(QLatin1String("<<Version>>"), release.MinimumRequiredVersion),
                          this);
        return;
    }
    if (checker_)
        checker_->IgnoreVersion(release.Version);
    if (releases_.size() == 1) {
        selected_ = -1;
        host_.CancelUpdate();
        close();
        return;
    }
    const int row = selected_;
    // Erased before the combo box row goes, because removeItem may send currentIndexChanged, and
    // DisplayVersionInfo then has to find matching rows. The direct call afterwards covers the
    // case where the index number stays the same.
    releases_.erase(releases_.begin() + row);
    pumUpdates->removeItem(row);
    DisplayVersionInfo(pumUpdates->currentIndex());
}

// Leaves only the cancel button in use, relabelled; it still runs Cancel, which closes the window.
// A blank message is replaced with a general one.
void UpdateWindow::ShowError(const QString& message)
{
    lblInstallMessage->setText(message.trimmed().isEmpty() ? UpdateLocale::kGenericErrorMessage : message);
    lblInstallMessage->show();
    pbProgress->hide();
    btnOK->setEnabled(false);
    btnCancel->setText(UpdateLocale::kTryLaterButton);
    btnSkipVersion->hide();
    stage_ = StageShowingError;
}

void UpdateWindow::closeEvent(QCloseEvent* event)
{
    flow_.DeleteLeftovers();
    AutoPressInstallTimer.stop();
    // Cleared now because the widget itself is deleted only later by the event loop; until then
    // instance() must not return a closed window, nor must Startup below find one.
    if (theWindow() == this)
        theWindow() = nullptr;
    event->accept();
    // Releasing the checker saves the skipped versions.
    checker_.reset();
    // A quitting program starts nothing more.
    if (!quitting_)
        host_.Startup();
}

void UpdateWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (background_.isNull())
        return;
    // Scaled to the window's width, kept in proportion, from the top.
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Both width and height limit the size. In the window of 320 by 460, a picture of 640 by 480
    // becomes 320 by 240, while one of 230 by 920 becomes 115 by 460 and is centred at x = 102.
    const QSize size = background_.size().scaled(width(), height(), Qt::KeepAspectRatio);
    painter.drawImage(QRect(QPoint((width() - size.width()) / 2, 0), size), background_);
}

}  // namespace pellindrow::Updater
