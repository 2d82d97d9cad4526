// The update window driven as an operator (or nobody) uses it, on a manual clock, with
// releases served by nginx.

#include "base/Clock.h"
#include "tests/update/Nginx.h"
#include "tests/update/OpensslTool.h"
#include "update/UpdateDialogs.h"
#include "update/UpdateWindow.h"

#include <QCryptographicHash>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QBuffer>
#include <QWebEngineView>

#include <gtest/gtest.h>

using namespace pellindrow;
using namespace pellindrow::Updater;
using pellindrow::test::Nginx;

namespace {

// The notes view is a web view: Qt WebEngine needs this before the application exists.
const bool sharedContexts = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

struct NullHost : UpdateHost {
    std::function<void(std::shared_ptr<UpdateChecker>, std::vector<UpdateInformation>)> open;
    void Log(const QString&) override {}
    bool AskTryAgain(const QString&) override { return false; }
    bool UpdateWindowIsOpen() override { return UpdateWindow::instance() != nullptr; }
    void OpenUpdateWindow(std::shared_ptr<UpdateChecker> c, std::vector<UpdateInformation> r) override
    {
        if (open)
            open(std::move(c), std::move(r));
    }
};

UpdateInformation release(const QString& version, const QString& url = QStringLiteral("http://127.0.0.1:1/a.zip"),
                          const QString& sha256 = QString(64, QLatin1Char('0')))
{
    UpdateInformation u;
    u.AppName = QStringLiteral("Pellindrow");
    u.Version = version;
    u.ReleaseNotes = QStringLiteral("<p>Release %1</p>").arg(version);
    BinaryInformation b;
    b.URL = url;
    b.SHA256 = sha256;
    b.ExecutableName = QStringLiteral("pellindrow");
    u.mBinaries[QStringLiteral("LinuxBinary")] = b;
    return u;
}

struct WindowFixture : testing::Test {
    WindowFixture() { Clock::install(&clock); }
    ~WindowFixture() override
    {
        if (window)
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Clock::install(nullptr);
    }

    // Opens the window on `releases`, as the checker does after a check with `result`.
    UpdateWindow* open(std::vector<UpdateInformation> releases, int result = ResultUpdate)
    {
        checker = std::make_shared<UpdateChecker>(host, prefs.path(), QStringLiteral("Update_Preferences"));
        if (result == ResultRequiredUpdate)
            releases.front().MinimumRequiredVersion = releases.front().Version;
        // The checker's result as the selection left it.
        QJsonArray data;
        for (const UpdateInformation& r : releases)
            data.append(r.ConvertToJSON());
        checker->AllowedInteraction = 0;  // the window is opened here, not by the check
        checker->TestUpdate(QString::fromUtf8(QJsonDocument(data).toJson()));
        window = new UpdateWindow(windowHost());
        window->ChooseUpdate(checker, std::move(releases));
        return window;
    }

    // A real check of a document signed with the openssl command, served by `nginx`;
    // the check opens the window.
    UpdateWindow* openByCheck(Nginx& nginx, const std::vector<UpdateInformation>& releases)
    {
        QJsonArray data;
        for (const UpdateInformation& r : releases)
            data.append(r.ConvertToJSON());
        const QString key = pellindrow::test::makeKey(prefs.path(), 2048, 3);
        nginx.put(QStringLiteral("u.html"), pellindrow::test::signedDocument(key, QJsonDocument(data).toJson()));
        host.open = [this](std::shared_ptr<UpdateChecker> c, std::vector<UpdateInformation> r) {
            window = new UpdateWindow(windowHost());
            window->ChooseUpdate(std::move(c), std::move(r));
        };
        auto check = std::make_shared<UpdateChecker>(host, prefs.path(), QStringLiteral("Update_Preferences"));
        check->ServerPublicRSAKey = pellindrow::test::publicKeyHex(key);
        check->UpdateURL = nginx.base() + QStringLiteral("/u.html");
        check->ProgramFolder = prefs.path();
        check->Execute();
        checker = check;
        return window;
    }

    // The reader as the window sees it, recording what the window asks of it.
    struct RecordingHost : WindowHost {
        explicit RecordingHost(WindowFixture& f) : f(f) {}
        void SetBeingUpdated(bool on) override { f.beingUpdated = on; }
        void StartUpdate(std::shared_ptr<UpdateInitiater> i) override { f.started = i; }
        void CancelUpdate() override { ++f.cancelUpdates; }
        void Quit(int code) override { f.quitCode = code; }
        void Startup() override { ++f.startups; }
        void Log(const QString& line) override { f.logs << line; }
        void OpenExternally(const QUrl& url) override
        {
            if (f.openExternally)
                f.openExternally(url);
        }
        WindowFixture& f;
    };
    WindowHost& windowHost() { return recordingHost; }

    ManualClock clock;
    NullHost host;
    QTemporaryDir prefs;
    std::shared_ptr<UpdateChecker> checker;
    QPointer<UpdateWindow> window;
    bool beingUpdated = false;
    std::shared_ptr<UpdateInitiater> started;
    int cancelUpdates = 0, quitCode = -1, startups = 0;
    std::function<void(const QUrl&)> openExternally;
    QStringList logs;
    RecordingHost recordingHost{*this};
};

void screenshot(QWidget* w, const char* name)
{
    const QString dir = qEnvironmentVariable("PELLINDROW_SCREENSHOTS");
    if (dir.isEmpty())
        return;
    // Let the notes view draw its page first.
    if (auto* window = qobject_cast<UpdateWindow*>(w)) {
        QString text;
        (void)QTest::qWaitFor(
            [&] {
                bool done = false;
                window->hvNotes->page()->toPlainText([&](const QString& t) {
                    text = t;
                    done = true;
                });
                return QTest::qWaitFor([&] { return done; }, 2000) && !text.trimmed().isEmpty();
            },
            10000);
        QTest::qWait(500);
    }
    w->grab().save(QDir(dir).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
}

}  // namespace

TEST_F(WindowFixture, oneReleaseHidesTheListAndNamesTheVersion)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1"))});
    EXPECT_TRUE(beingUpdated);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Update Available"));
    EXPECT_EQ(w->size(), QSize(320, 460));
    EXPECT_EQ(w->btnOK->geometry(), QRect(94, 63, 150, 39));
    EXPECT_EQ(w->btnOK->text(), QStringLiteral("Install Update"));
    EXPECT_EQ(w->btnCancel->text(), QStringLiteral("Remind Me Later"));
    EXPECT_EQ(w->btnSkipVersion->text(), QStringLiteral("Skip Version"));
    EXPECT_TRUE(w->pumUpdates->isHidden());
    EXPECT_TRUE(w->lblVersions->isHidden());
    EXPECT_EQ(w->lblSecondary->text(), QStringLiteral("You have version %1. Would you like to install version 9.0.1?").arg(AppVersionString()));
    EXPECT_EQ(w->lblMain->text(), QStringLiteral("A new version of Pellindrow is available!"));
    EXPECT_EQ(w->NotesHtml(), QStringLiteral("<p>Release 9.0.1</p>"));
    screenshot(w, "1-choosing-one-release");
}

TEST_F(WindowFixture, severalReleasesHighestFirst)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1")), release(QStringLiteral("9.2")), release(QStringLiteral("9.1b2"))});
    ASSERT_FALSE(w->pumUpdates->isHidden());
    QStringList rows;
    for (int i = 0; i < w->pumUpdates->count(); ++i)
        rows << w->pumUpdates->itemText(i);
    EXPECT_EQ(rows, (QStringList{"9.2", "9.1b2", "9.0.1"}));
    EXPECT_EQ(w->lblSecondary->text(),
              QStringLiteral("You have version %1 and there are multiple updates available. Install one?")
                  .arg(AppVersionString()));
    w->pumUpdates->setCurrentIndex(2);
    EXPECT_EQ(w->NotesHtml(), QStringLiteral("<p>Release 9.0.1</p>"));
    screenshot(w, "2-choosing-several-releases");
}

TEST_F(WindowFixture, nobodyTouchesItAndItInstallsAfterSixSeconds)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    QTemporaryDir scratch;
    QDir().mkpath(scratch.filePath(QStringLiteral("Pellindrow")));
    // The new program must be an executable for this machine.
    QFile::copy(QStringLiteral("/bin/true"), scratch.filePath(QStringLiteral("Pellindrow/pellindrow")));
    QProcess zip;
    zip.setWorkingDirectory(scratch.path());
    zip.start(QStringLiteral("zip"), {QStringLiteral("-qr"), scratch.filePath(QStringLiteral("p.zip")), QStringLiteral("Pellindrow")});
    ASSERT_TRUE(zip.waitForFinished(30000));
    QFile z(scratch.filePath(QStringLiteral("p.zip")));
    ASSERT_TRUE(z.open(QIODevice::ReadOnly));
    const QByteArray archive = z.readAll();
    nginx.put(QStringLiteral("p.zip"), archive);
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex());

    UpdateWindow* w = openByCheck(nginx, {release(QStringLiteral("9.0.1"), nginx.base() + QStringLiteral("/chain2/p.zip"), sha)});
    ASSERT_NE(w, nullptr);
    clock.advance(5999);
    EXPECT_EQ(w->CurrentStage(), UpdateWindow::StageChoosing);
    clock.advance(1);
    EXPECT_FALSE(w->btnOK->isEnabled());
    EXPECT_EQ(w->btnCancel->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(w->btnSkipVersion->isHidden());
    screenshot(w, "3-downloading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return started != nullptr; }, 20000));
    EXPECT_EQ(w->CurrentStage(), UpdateWindow::StageReadyToInstall);
    EXPECT_EQ(w->lblInstallMessage->text(), QStringLiteral("Ready to install"));
    EXPECT_EQ(w->btnOK->text(), QStringLiteral("Quit && Install"));
    EXPECT_EQ(quitCode, 0);
    // Handed over whole: the window keeps no reference that would stop its release
    // (and so the installer) at the program's end.
    EXPECT_EQ(started.use_count(), 1);
    EXPECT_TRUE(started->ReplacementAppFolder.endsWith(QStringLiteral("/decompressed/Pellindrow")));
    EXPECT_EQ(started->ReplacementExecutableName, QStringLiteral("pellindrow"));
    screenshot(w, "4-ready-to-install");
    started->Cancel();  // this test does not replace itself
}

TEST_F(WindowFixture, aDownloadErrorLeavesOnlyTryLater)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    UpdateWindow* w = openByCheck(nginx, {release(QStringLiteral("9.0.1"), QStringLiteral("http://127.0.0.1:1/p.zip"))});
    ASSERT_NE(w, nullptr);
    w->btnOK->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->CurrentStage() == UpdateWindow::StageShowingError; }, 20000));
    EXPECT_EQ(w->lblInstallMessage->text(), QStringLiteral("An error has occurred.  (7)"));
    EXPECT_EQ(w->btnCancel->text(), QStringLiteral("Try Later"));
    EXPECT_FALSE(w->btnOK->isEnabled());
    screenshot(w, "5-error");
    w->btnCancel->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(startups, 1);
    EXPECT_EQ(quitCode, -1);
}

TEST_F(WindowFixture, dryRunDownloadsNothing)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1"))});
    w->btnOK->click();
    EXPECT_EQ(w->CurrentStage(), UpdateWindow::StageDownloading);
    EXPECT_EQ(w->lblInstallMessage->text(), QStringLiteral("(Dry run, not really installing)"));
}

TEST_F(WindowFixture, cancellingARequiredUpdateQuitsAndAnOptionalOneCloses)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    for (const bool required : {true, false}) {
        SCOPED_TRACE(required ? "required" : "optional");
        quitCode = -1;
        startups = 0;
        UpdateInformation u = release(QStringLiteral("9.0.1"));
        if (required)
            u.MinimumRequiredVersion = QStringLiteral("9.0.1");
        UpdateWindow* w = openByCheck(nginx, {u});
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(checker->Result(), required ? ResultRequiredUpdate : ResultUpdate);
        w->btnCancel->click();
        EXPECT_EQ(quitCode, required ? 0 : -1);
        EXPECT_EQ(w->CurrentStage(), UpdateWindow::StageCancelled);
        if (required) {
            w->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(startups, 0);  // a quitting program starts nothing more
        } else {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(window.isNull());
            EXPECT_EQ(startups, 1);
        }
    }
}

TEST_F(WindowFixture, aRequiredReleaseCannotBeSkipped)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    UpdateInformation u = release(QStringLiteral("9.0.1"));
    u.MinimumRequiredVersion = QStringLiteral("9.0.1");
    UpdateWindow* w = openByCheck(nginx, {u});
    ASSERT_NE(w, nullptr);
    QString shown;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->escapeButton()->click();
        }
    });
    poke.start(10);
    w->btnSkipVersion->click();
    EXPECT_EQ(shown, QStringLiteral("You cannot skip versions until you have updated to version 9.0.1 or beyond."));
    EXPECT_TRUE(checker->IgnoreVersionsPref.isEmpty());
    EXPECT_FALSE(window.isNull());
}

TEST_F(WindowFixture, skippingTheOnlyReleaseClosesAndHidesItNextTime)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1"))});
    w->btnSkipVersion->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(cancelUpdates, 1);
    checker.reset();  // released: saved
    UpdateChecker next(host, prefs.path(), QStringLiteral("Update_Preferences"));
    EXPECT_EQ(next.IgnoreVersionsPref, QStringList{QStringLiteral("9.0.1")});
    SelectionSettings settings;
    settings.IgnoreVersionsPref = next.IgnoreVersionsPref;
    EXPECT_EQ(SelectReleases(QJsonDocument(QJsonArray{release(QStringLiteral("9.0.1")).ConvertToJSON()}).toJson(), settings).result,
              ResultOnlyIgnored);
}

TEST_F(WindowFixture, skippingOneOfSeveralShowsTheNext)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1")), release(QStringLiteral("9.2"))});
    w->btnSkipVersion->click();
    EXPECT_FALSE(window.isNull());
    EXPECT_EQ(w->pumUpdates->count(), 1);
    EXPECT_EQ(w->NotesHtml(), QStringLiteral("<p>Release 9.0.1</p>"));
    EXPECT_EQ(checker->IgnoreVersionsPref, QStringList{QStringLiteral("9.2")});
}

TEST_F(WindowFixture, notesThatAreAnAddressShowThatPageOrWhatFollows)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    nginx.put(QStringLiteral("notes.html"), "<html><meta charset='iso-8859-1'><p>Caf\xe9 notes</p></html>");
    const struct {
        QString notes, shown;
    } cases[] = {
        {nginx.base() + QStringLiteral("/notes.html\n<p>offline copy</p>"),
         QStringLiteral("<html><meta charset='iso-8859-1'><p>Caf\u00e9 notes</p></html>")},
        {QStringLiteral("<!-- %1/chain2/notes.html -->").arg(nginx.base()),
         QStringLiteral("<html><meta charset='iso-8859-1'><p>Caf\u00e9 notes</p></html>")},
        {nginx.base() + QStringLiteral("/missing.html\n  <p>offline copy</p>  "), QStringLiteral("<p>offline copy</p>")},
        {nginx.base() + QStringLiteral("/missing.html"), QString()},
        {QString(), QStringLiteral("<b>NO UPDATE INFORMATION</b>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes.toStdString());
        EXPECT_EQ(UpdateWindow::ProcessReleaseNotes(c.notes), c.shown);
    }
}

// The text the notes view shows.
QString plainText(UpdateWindow* w)
{
    QString plain;
    bool done = false;
    w->hvNotes->page()->toPlainText([&](const QString& t) {
        plain = t;
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return plain.trimmed();
}

// Clicks the middle of the notes view until the page reports the click as a link
// (the engine needs a moment after loading before it hit-tests).
bool clickLinkInNotes(UpdateWindow* w, QSignalSpy& reached)
{
    return QTest::qWaitFor(
        [&] {
            if (!reached.isEmpty())
                return true;
            if (QWidget* target = w->hvNotes->focusProxy())
                QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
            return QTest::qWaitFor([&] { return !reached.isEmpty(); }, 300);
        },
        30000);
}

TEST_F(WindowFixture, linksInTheNotesDoNotNavigate)
{
    // A link over the whole view, so that a click anywhere lands on it; one opens a
    // window of its own, which goes to the system's browser instead.
    const struct {
        const char* target;
        bool external;
    } cases[] = {{"_self", false}, {"_blank", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        UpdateInformation u = release(QStringLiteral("9.0.1"));
        u.ReleaseNotes = QStringLiteral("<a target='%1' href='http://127.0.0.1:1/elsewhere.html' "
                                        "style='display:block;width:100%;height:100%;position:fixed;top:0;left:0'>"
                                        "notes link</a>")
                             .arg(QLatin1String(c.target));
        QList<QUrl> opened;
        openExternally = [&](const QUrl& url) { opened << url; };
        UpdateWindow* w = open({u});
        QSignalSpy loaded(w->hvNotes, &QWebEngineView::loadFinished);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.isEmpty(); }, 30000));
        EXPECT_TRUE(loaded.first().first().toBool());
        const QUrl shown = w->hvNotes->url();
        EXPECT_EQ(shown, QUrl::fromLocalFile(w->RelativeToFolderItem()));
        QSignalSpy refused(w->hvNotes->notesPage(), &NotesPage::navigationRefused);
        if (c.external) {
            const auto wasOpened = [&] { return !opened.isEmpty(); };
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    if (QWidget* target = w->hvNotes->focusProxy())
                        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
                    return QTest::qWaitFor(wasOpened, 300);
                },
                30000));
            for (const QUrl& url : opened)
                EXPECT_EQ(url, QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere.html")));
            EXPECT_TRUE(w->hvNotes->hvNewWindow()->isHidden());
            EXPECT_NE(w->hvNotes->hvNewWindow()->url(), opened.first());
        } else {
            ASSERT_TRUE(clickLinkInNotes(w, refused));
            EXPECT_EQ(refused.first().first().toUrl(), QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere.html")));
            EXPECT_TRUE(opened.isEmpty());
        }
        // A round trip to the page's renderer: whatever the click set going there has
        // reached the view before the answer does.
        EXPECT_EQ(plainText(w), QStringLiteral("notes link"));
        EXPECT_EQ(w->hvNotes->url(), shown);
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(WindowFixture, notesAreShownAndNewNotesReplaceThem)
{
    UpdateWindow* w = open({release(QStringLiteral("9.0.1")), release(QStringLiteral("9.2"))});
    const auto text = [w] { return plainText(w); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return text() == QLatin1String("Release 9.2"); }, 30000)) << text().toStdString();
    // Choosing another row is a new set of notes, which the view lets in.
    w->pumUpdates->setCurrentIndex(1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return text() == QLatin1String("Release 9.0.1"); }, 30000)) << text().toStdString();
}

TEST_F(WindowFixture, notesRunNoScripts)
{
    // The notes (or the page they name) come over the network: a script in them stays text.
    UpdateInformation u = release(QStringLiteral("9.0.1"));
    u.ReleaseNotes = QStringLiteral("<p>Fixes</p><script>document.body.textContent = 'script ran';</script>");
    UpdateWindow* w = open({u});
    QSignalSpy loaded(w->hvNotes, &QWebEngineView::loadFinished);
    // An inline script runs while the page is parsed, before its load ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.isEmpty(); }, 30000));
    EXPECT_EQ(plainText(w), QStringLiteral("Fixes"));
}

TEST_F(WindowFixture, theReleasePictureIsDrawnBehindTheControls)
{
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    // Half-transparent red: over the black window it shows dark red, drawn opaque full red.
    QImage red(32, 32, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0, 128));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    nginx.put(QStringLiteral("pictures/red.png"), png);
    nginx.put(QStringLiteral("pictures/not-a-picture.png"), "<html>oops</html>");
    QImage blue(16, 16, QImage::Format_RGB32);
    blue.fill(Qt::blue);

    const struct {
        const char* name;
        QString imageUrl;
        bool useTransparency;
        QColor drawn;  // the window's pixel where no control covers the picture
    } cases[] = {
        {"release picture, transparent", nginx.base() + QStringLiteral("/pictures/red.png"), true, QColor(128, 0, 0)},
        {"release picture, opaque", nginx.base() + QStringLiteral("/pictures/red.png"), false, QColor(255, 0, 0)},
        {"missing picture: the default", nginx.base() + QStringLiteral("/pictures/missing.png"), true, QColor(Qt::blue)},
        {"not a picture: the default", nginx.base() + QStringLiteral("/pictures/not-a-picture.png"), true, QColor(Qt::blue)},
        {"no address: the default", QStringLiteral("  "), true, QColor(Qt::blue)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateInformation u = release(QStringLiteral("9.0.1"));
        u.ImageURL = c.imageUrl;
        u.UseTransparency = c.useTransparency;
        checker = std::make_shared<UpdateChecker>(host, prefs.path(), QStringLiteral("Update_Preferences"));
        checker->DefaultImage = blue;
        checker->DefaultUseTransparency = true;
        window = new UpdateWindow(windowHost());
        window->ChooseUpdate(checker, {u});
        const QImage shot = window->grab().toImage();
        const QColor pixel = shot.pixelColor(5, 5);
        EXPECT_NEAR(pixel.red(), c.drawn.red(), 2);
        EXPECT_EQ(pixel.green(), c.drawn.green());
        EXPECT_NEAR(pixel.blue(), c.drawn.blue(), 2);
        if (c.useTransparency && c.drawn == QColor(128, 0, 0))
            screenshot(window, "7-release-picture");
        window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(WindowFixture, dialogsAnswerThemselvesAfterSixtySeconds)
{
    // Nobody answers: a minute later the error dialog says "Later".
    QMetaObject::invokeMethod(qApp, [this] { clock.advance(59999); }, Qt::QueuedConnection);
    bool answered = false;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            if (!answered) {
                answered = true;
                EXPECT_EQ(box->text(), QStringLiteral("An error has occurred. Would you like to try again now or later?"));
                EXPECT_EQ(box->informativeText(), QStringLiteral("No update data was available."));
                screenshot(box, "6-error-dialog");
                clock.advance(1);
            }
        }
    });
    poke.start(10);
    EXPECT_FALSE(AskTryAgainDialog(QStringLiteral("No update data was available.")));
    EXPECT_TRUE(answered);
}
