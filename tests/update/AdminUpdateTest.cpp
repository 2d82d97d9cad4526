// The administrator menu's side of the update: the "Update" button runs a real check
// against nginx and opens the update window; the update arguments a new program is
// started with show on the menu's status line.

#include "operator/AdminOptionsWindow.h"
#include "tests/support/ReaderFixture.h"
#include "tests/update/Nginx.h"
#include "tests/update/OpensslTool.h"
#include "app/AppUpdate.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"
#include "update/UpdateStatus.h"
#include "update/UpdateWindow.h"

#include <QApplication>
#include <QJsonArray>
#include <QMessageBox>
#include <QTimer>
#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

using namespace pellindrow;
using pellindrow::test::Nginx;
using pellindrow::test::ReaderFixture;

namespace {

// The update window holds a web view: Qt WebEngine needs this before the application exists.
const bool sharedContexts = [] {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

}  // namespace

TEST(AdminUpdate, updateButtonChecksAndOpensTheWindow)
{
    ReaderFixture f;
    Nginx nginx;
    ASSERT_TRUE(nginx.started()) << nginx.error().toStdString();
    QTemporaryDir work;
    const QString oldCurrent = QDir::currentPath();
    QDir::setCurrent(work.path());  // the preferences file goes to the working folder
    const QString key = test::makeKey(work.path(), 2048, 3);
    const QJsonObject release{{"AppName", "Pellindrow"}, {"Version", "9.0.1"},
                              {"LinuxBinary", QJsonObject{{"URL", "http://127.0.0.1:1/a.zip"}, {"Hash", "00"},
                                                          {"ExecutableName", "pellindrow"}}}};
    nginx.put(QStringLiteral("QEL/PellindrowUpdates/UpdateInformation.html"),
              test::signedDocument(key, QJsonDocument(QJsonArray{release}).toJson()));
    f.app->file.updateUrl = nginx.base() + QStringLiteral("/QEL/PellindrowUpdates/UpdateInformation.html");
    f.app->file.updatePublicKey = test::publicKeyHex(key);

    AdminOptionsWindow* menu = f.app->ShowAdminOptions();
    QStringList log;
    QObject::connect(f.app.get(), &App::debugLine, [&](const QString& line) { log << line; });
    QTest::mouseClick(menu->UpdateButton, Qt::LeftButton);
    Updater::UpdateWindow* window = Updater::UpdateWindow::instance();
    ASSERT_NE(window, nullptr) << log.join('\n').toStdString();
    EXPECT_TRUE(f.app->IsBeingUpdated);
    EXPECT_EQ(window->lblSecondary->text(), QStringLiteral("You have version %1. Would you like to install version 9.0.1?").arg(Updater::AppVersionString()));
    EXPECT_TRUE(log.contains(QStringLiteral("update: check result 2"))) << log.join('\n').toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("update check not available")));

    // A second press while the window is open fetches nothing.
    const int fetched = nginx.requests().size();
    QTest::mouseClick(menu->UpdateButton, Qt::LeftButton);
    EXPECT_TRUE(log.contains(QStringLiteral("update: check result -100")));
    EXPECT_EQ(nginx.requests().size(), fetched);

    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A reader that once ran 9.5 (and was put back to this version by hand) is offered
    // nothing below it.
    ASSERT_TRUE(Updater::RecordVersionRun(f.app->file.highestVersionFile(), QStringLiteral("9.5")));
    log.clear();
    QTest::mouseClick(menu->UpdateButton, Qt::LeftButton);
    EXPECT_TRUE(log.contains(QStringLiteral("update: check result 0"))) << log.join('\n').toStdString();
    EXPECT_EQ(Updater::UpdateWindow::instance(), nullptr);

    AdminOptionsWindow::closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QDir::setCurrent(oldCurrent);
}

// The reader that is up records its version; a check then offers nothing below it,
// even to an older program started by hand.
TEST(AdminUpdate, theVersionRunIsRecordedOnceTheReaderIsUp)
{
    ReaderFixture f;
    QTemporaryDir home;
    f.app->file.home = home.path();
    const QString file = f.app->file.highestVersionFile();
    EXPECT_EQ(file, home.path() + QStringLiteral("/Pellindrow/highest_version"));
    EXPECT_TRUE(Updater::LoadHighestVersionRun(file).isEmpty());
    // A download and a script folder that an install cut short left behind.
    QDir().mkpath(f.app->file.updateWorkFolder() + QStringLiteral("/pellindrow-update-AbC123/decompressed"));
    QDir().mkpath(f.app->file.updateWorkFolder() + QStringLiteral("/pellindrow-update-XyZ789"));
    Updater::ReaderIsUp(*f.app);
    EXPECT_EQ(Updater::LoadHighestVersionRun(file), Updater::AppVersionString());
    EXPECT_TRUE(QDir(f.app->file.updateWorkFolder()).isEmpty());
}

TEST(AdminUpdate, updateArgumentsShowOnTheStatusLineAndInTheLog)
{
    ReaderFixture f;
    // With --version: a run that only asks for information takes no lock and restores
    // nothing beside this test's own executable.
    QByteArray a0 = "pellindrow", a1 = "--update-success", a2 = "1.0_32-bit", a3 = "--config", a4 = "x.ini",
               a5 = "--version";
    char* withVersion[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
    int argc = 6;
    ASSERT_TRUE(Updater::BeforeStart(argc, withVersion));
    ASSERT_EQ(argc, 4);  // taken out, so the option parser never sees them
    EXPECT_STREQ(withVersion[1], "--config");
    EXPECT_EQ(withVersion[4], nullptr);
    QStringList log;
    Updater::ReportStartup([&](const QString& line) { log << line; });
    EXPECT_EQ(log, QStringList{QStringLiteral("update: updated from 1.0_32-bit")});

    AdminOptionsWindow* menu = f.app->ShowAdminOptions();
    EXPECT_TRUE(menu->OutboxLabel->text().startsWith(QStringLiteral("updated from 1.0_32-bit \u00b7 ")))
        << menu->OutboxLabel->text().toStdString();
    AdminOptionsWindow::closeWindow();

    QByteArray b1 = "--update-fail";
    char* failArgv[] = {a0.data(), b1.data(), a5.data(), nullptr};
    argc = 3;
    Updater::BeforeStart(argc, failArgv);
    EXPECT_EQ(argc, 2);
    menu = f.app->ShowAdminOptions();
    EXPECT_TRUE(menu->OutboxLabel->text().startsWith(QStringLiteral("update failed, old version restored \u00b7 ")));
    AdminOptionsWindow::closeWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(AdminUpdate, updateAddressFollowsTheBackOffice)
{
    QTemporaryDir dir;
    const struct {
        const char* ini;
        const char* url;
    } cases[] = {
        {"[backoffice]\naddress=10.1.2.3\n", "http://10.1.2.3/QEL/PellindrowUpdates/UpdateInformation.html"},
        {"[backoffice]\naddress=10.1.2.3\n[update]\nurl=https://u.example/doc.html\n", "https://u.example/doc.html"},
        {"debug=true\n", "http://127.0.0.1/QEL/PellindrowUpdates/UpdateInformation.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        QFile ini(dir.filePath(QStringLiteral("c.ini")));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(c.ini);
        ini.close();
        EXPECT_EQ(SettingsFile::load(ini.fileName(), nullptr).updateUrl, QString::fromLatin1(c.url));
    }
}

TEST(AdminUpdate, anInstallerThatCannotStartIsShownInABoxThatClosesByItself)
{
    ReaderFixture f;
    QTemporaryDir unpacked;
    QStringList log;
    QObject::connect(f.app.get(), &App::debugLine, [&](const QString& line) { log << line; });
    // No temporary folder can be made for the script: the temporary folder is a file.
    const QString notAFolder = unpacked.filePath(QStringLiteral("tmp-is-a-file"));
    QFile(notAFolder).open(QIODevice::WriteOnly);
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(notAFolder));
    auto initiater = std::make_shared<Updater::UpdateInitiater>(unpacked.path(), QStringLiteral("pellindrow"));
    // Whatever happens, the script may only ever touch a stand-in program, never this test.
    initiater->AppExecutable = unpacked.filePath(QStringLiteral("program/pellindrow"));
    initiater->AppArguments = {};
    Updater::StartUpdate(*f.app, std::move(initiater));

    QString shown;
    bool upBeforeTheMinute = false;
    int pokesAfterTheMinute = 0;
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (shown.isEmpty()) {
            shown = box->text();
            f.clock.advance(59999);
            upBeforeTheMinute = box->isVisible();
            f.clock.advance(1);
        } else if (++pokesAfterTheMinute > 100) {
            box->escapeButton()->click();  // it did not close: end the test, which fails below
        }
    });
    poke.start(10);
    f.app->Close();  // the program's end releases the prepared update
    poke.stop();
    qputenv("TMPDIR", oldTmp);
    EXPECT_EQ(shown, QStringLiteral("Could not complete update - no temporary folder could be made"));
    EXPECT_TRUE(upBeforeTheMinute);
    EXPECT_EQ(pokesAfterTheMinute, 0);
    EXPECT_EQ(f.app->UpdateInitiater, nullptr);
    EXPECT_TRUE(log.contains(QStringLiteral("update: Could not complete update - no temporary folder could be made")));
}
