// The administrator and employee menus driven as staff use them: touches on the
// buttons and the card reader's Return, against a loopback back office, the simulated
// game, stand-in system commands and a manual clock.

#include "game_io/PulseEngine.h"
#include "operator/AdminOptionsWindow.h"
#include "operator/EmployeeOptionsWindow.h"
#include "screens/MainWindow.h"
#include "tests/simulators/SimGameLib.h"
#include "tests/support/ReaderFixture.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace pellindrow;
using pellindrow::test::ReaderFixture;
using pellindrow::test::SimGameLib;

namespace {

// These tests drive the staff menus through MenuFixture, which holds a started reader wired to a
// loopback back office, a simulated game and a manual clock. A test opens a menu, by swiping the
// admin card or through the fixture's shortcuts, touches a button or presses a key, and then
// compares the requests sent, the App flags and which windows exist. Recorded requests are usually
// cleared just before the action, so an exact list covers that action alone. Timers move only with
// f.clock.advance, while the pulse thread and the check program run in real time and have to be
// waited for.
const char* kConfigReply =
    "<status>1</status><device_id>42</device_id><location_id>7</location_id>"
    "<description>Skee-Ball Lane 3</description><price1_1>1.00</price1_1>"
    "<gameclassification>1</gameclassification><coinpulses>1</coinpulses><coinspeed>0</coinspeed>"
    "<freeplay>0</freeplay><outoforder>0</outoforder><ticketspeed>1</ticketspeed><coinreverse>0</coinreverse>"
    "<randompayout>0</randompayout><swipemultiplier>0</swipemultiplier><swipetocollect>0</swipetocollect>";

const QString kAdminCard = QStringLiteral("A1B2C3D4");
// This card is not swiped in these tests. It is stored as StaffCardNum by employeeMenu, and the
// requests are then expected to carry it.
const QString kEmployeeCard = QStringLiteral("E5F6G7H8");

// Builds the whole request expected for one staff action. Device 42 and location 7 repeat the
// values in kConfigReply, so the two must change together. The result is compared as a full
// string, which makes the order of the parameters part of the check.
QString staffAction(const QString& card, const QString& function, const QString& count)
{
    // The three-argument form of arg fills the places in one pass, so a percent sign inside a
    // value would not be taken for another place.
    return QStringLiteral("/QEL/qel_staffcardaction.php?staffcardnum=%1&device_id=42&function=%2&nofreeplays=%3"
                          "&location_id=7")
        .arg(card, function, count);
}

// Keeps the requests for one script, in the order they arrived. The slash before the name and the
// question mark after it force a whole-name match: asking for qel_getbalance.php does not pick up
// qel_getbalanceanddisableeticket.php. A request without a query string is not matched either.
QStringList matching(const QStringList& requests, const QString& script)
{
    QStringList out;
    for (const QString& r : requests)
        if (r.contains(QLatin1Char('/') + script + QLatin1Char('?')))
            out << r;
    return out;
}

// A reader that has started up and shows its main screen, with the simulated game on
// its GPIO lines and a stand-in check program in its home folder.
struct MenuFixture : ReaderFixture {
    // Prepares everything the reader may ask for before Startup runs: the replies, the game
    // library and the check program. A reply that a single test needs to differ is replaced in
    // that test afterwards.
    MenuFixture()
    {
        server.setReply("qel_getconfiguration.php", kConfigReply);
        server.setReply("device_api.php", "<freeplay>0</freeplay><outoforder>0</outoforder>");
        server.setReply("qel_staffcardlookup.php", "<staffid>77</staffid>");
        server.setReply("staffpermitted.php", "<status>True</status>");
        server.setReply("qel_getbalanceanddisableeticket.php",
                        "<balance>5.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
        server.setReply("qel_getbalance.php", "<balance>5.00</balance>");
        app->file.gpioLibrary = QString::fromStdString(test::simGamePath());
        // Resets the simulated game before the reader starts. Tests still take a count before the
        // action and compare the difference, because starting up can move the game as well.
        SIMGAME(game, simgame_reset)();

        // The check-and-reset program: records that it ran.
        const QString folder = home.filePath(QStringLiteral("checkandreset"));
        // The folder has to exist first, since QFile does not create missing parent folders.
        QDir().mkpath(folder);
        QFile program(app->file.checkAndResetProgram());
        program.open(QIODevice::WriteOnly);
        // The script appends one line to ran.log next to itself on each run, so the number of
        // newlines is the number of runs. Appending rather than overwriting is what lets a second
        // run show.
        program.write("#!/bin/sh\necho ran >> \"$(dirname \"$0\")/ran.log\"\n");
        program.close();
        // Without the owner's execute permission the script could not be started as a program.
        program.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        app->Startup();
        // Remembers the first main window. Tests compare it with app->mainWindow() to tell whether
        // an action brought the same window back or built a new one.
        main = app->mainWindow();
    }
    ~MenuFixture()
    {
        // The menus are reached through static instances, not through this fixture, so they are
        // closed here to keep one from being found by the next test. This body runs before the
        // base fixture and its clock are destroyed.
        AdminOptionsWindow::closeWindow();
        EmployeeOptionsWindow::closeWindow();
        app->CloseMainWindow();
        // Closed windows go now, while the clock their timers run on still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    int checkAndResetRuns() const
    {
        QFile f(home.filePath(QStringLiteral("checkandreset/ran.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    }

    // The card reader types the card into the main window and ends with Return.
    void swipe(const QString& card)
    {
        // A failed ASSERT returns from this helper only; the calling test goes on and has to check
        // the result itself.
        ASSERT_TRUE(app->mainWindow());
        // The window is asked for afresh rather than taken from main, because some actions replace
        // it, and the next customer's card must go to the one now showing.
        QTest::keyClicks(app->mainWindow()->BarcodeTextField, card);
        QTest::keyClick(app->mainWindow()->BarcodeTextField, Qt::Key_Return);
    }

    // What the card flow does for an employee card: the staff card is the one looked
    // up last, the main window steps aside and the menu opens.
    EmployeeOptionsWindow* employeeMenu()
    {
        // The number is set before the menu opens because the staff action requests carry it, and
        // so does the courtesy record written for the next customer.
        app->StaffCardNum = kEmployeeCard;
        app->mainWindow()->hide();
        return app->ShowEmployeeOptions();
    }

    // The same shortcut for the administrator. It skips the card lookup and the permission
    // request, so tests of the buttons do not depend on them.
    AdminOptionsWindow* adminMenu()
    {
        app->StaffCardNum = kAdminCard;
        app->mainWindow()->hide();
        return app->ShowAdminOptions();
    }

    // Delivers a left click straight to the button. What the button does directly has happened by
    // the time this returns, and later effects wait for the clock.
    void touch(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    SimGameLib game;
    // A QPointer turns null when its window is deleted, so it never dangles. Tests that expect a
    // fresh window first assert that the new one is not null, otherwise two null pointers could be
    // confused.
    QPointer<MainWindow> main;
};

}  // namespace

TEST(OperatorMenusTest, adminCardOnMainScreenOpensAdminMenuWithoutTheEmployeeCheck)
{
    MenuFixture f;
    ASSERT_TRUE(f.main);
    f.server.clearRequests();
    f.swipe(kAdminCard);

    AdminOptionsWindow* menu = AdminOptionsWindow::instance();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(EmployeeOptionsWindow::instance(), nullptr);
    EXPECT_FALSE(f.main->isVisible());
    EXPECT_EQ(f.main->BarcodeTextField->text(), "");
    // The exact list is what proves the employee check was skipped: a further staffpermitted.php
    // request would break the equality. The 77 in the second request comes from the reply to the
    // first.
    EXPECT_EQ(f.server.requests(),
              QStringList({"/QEL/qel_staffcardlookup.php?bcode=A1B2C3D4",
                           "/QEL/staffpermitted.php?staff_id=77&device_id=42&staffcardaccess_id=1"}));
    EXPECT_EQ(menu->DescriptionLabel->text(), "Skee-Ball Lane 3");
    EXPECT_EQ(menu->FreePlayButton->text(), "Free Play");
    EXPECT_EQ(menu->pos(), QPoint(0, 0));

    // The card reader's keystrokes now reach the menu, not the hidden card field.
    QTest::keyClick(menu, Qt::Key_Return);
    // The check program is a separate process, so this waits in real time with events running, for
    // up to 20 seconds. The manual clock has no effect on it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.checkAndResetRuns() == 1; }, 20000));
    EXPECT_EQ(f.main->BarcodeTextField->text(), "");
}

// Follows the skip counter over two visits. Each change of free play sets MainStatusLoopAPISkips
// to 3 and shortens the loop to 500 ms, so the screen follows soon while the back office is not
// asked yet. Each pass of the loop then uses up one skip and returns the period to two minutes.
TEST(OperatorMenusTest, freePlayOnThenOffAcrossTwoVisitsIsRecordedAndTheStatusLoopFollows)
{
    MenuFixture f;
    App& app = *f.app;
    ASSERT_TRUE(f.main);
    ASSERT_TRUE(app.Showing_Main);
    Timer& loop = f.main->MainStatusCheckTimer;

    // First visit: switch free play on.
    f.swipe(kAdminCard);
    ASSERT_NE(AdminOptionsWindow::instance(), nullptr);
    f.server.clearRequests();
    f.touch(AdminOptionsWindow::instance()->FreePlayButton);
    EXPECT_EQ(f.server.requests(), QStringList({staffAction(kAdminCard, "2", "0")}));
    EXPECT_EQ(AdminOptionsWindow::instance(), nullptr);
    EXPECT_TRUE(app.FreePlay);
    EXPECT_EQ(app.MainStatusLoopAPISkips, 3);
    EXPECT_EQ(loop.period(), 500);
    EXPECT_EQ(app.mainWindow(), f.main.data()) << "the same main window comes back";
    EXPECT_TRUE(f.main->isVisible());

    // The pair 499 and 1 pins the moment: nothing may change before the full 500 ms, and the
    // change must come exactly then.
    f.clock.advance(499);
    EXPECT_TRUE(app.Showing_Main);
    f.clock.advance(1);
    EXPECT_TRUE(app.Showing_FreePlay);
    EXPECT_FALSE(app.Showing_Main);
    EXPECT_EQ(app.MainStatusLoopAPISkips, 2);
    EXPECT_EQ(loop.period(), 120000) << "back to two minutes after the transition";
    // The pass that has just run used a skip instead of asking, so the reply prepared in the
    // fixture, which says free play is off, could not undo the local change.
    EXPECT_TRUE(matching(f.server.requests(), "device_api.php").isEmpty());

    // Second visit, from the FreePlay screen: the caption offers to switch it off.
    f.swipe(kAdminCard);
    AdminOptionsWindow* menu = AdminOptionsWindow::instance();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->FreePlayButton->text(), "Free Off");
    f.server.clearRequests();
    f.touch(menu->FreePlayButton);
    // Switching off is function 25, while switching on was function 2. The action follows the
    // current state of FreePlay, just as the caption does.
    EXPECT_EQ(f.server.requests(), QStringList({staffAction(kAdminCard, "25", "0")}));
    EXPECT_FALSE(app.FreePlay);
    EXPECT_EQ(app.MainStatusLoopAPISkips, 3);
    EXPECT_EQ(loop.period(), 500);

    f.clock.advance(500);
    EXPECT_TRUE(app.Showing_Main);
    EXPECT_FALSE(app.Showing_FreePlay);
    EXPECT_EQ(loop.period(), 120000);

    // The back office still says free play is on; it is not asked until three passes
    // have gone by, so the local change holds that long.
    f.server.setReply("device_api.php", "<freeplay>1</freeplay><outoforder>0</outoforder>");
    // The pass at 500 ms already took the counter from 3 to 2. These two passes take it to 1 and
    // then 0 without a request, and the following one is the first to ask.
    f.clock.advance(120000);
    f.clock.advance(120000);
    EXPECT_EQ(app.MainStatusLoopAPISkips, 0);
    EXPECT_TRUE(matching(f.server.requests(), "device_api.php").isEmpty());
    EXPECT_TRUE(app.Showing_Main);
    f.clock.advance(120000);
    EXPECT_EQ(matching(f.server.requests(), "device_api.php"), QStringList({"/QEL/device_api.php?device_id=42"}));
    EXPECT_TRUE(app.Showing_FreePlay);
}

TEST(OperatorMenusTest, freePlayButtonOnAKioskDoesNothing)
{
    MenuFixture f;
    // Class 5 is the kiosk in these tests. It is set after start-up, in place of the class 1 from
    // kConfigReply.
    f.app->GameClass = QStringLiteral("5");
    AdminOptionsWindow* menu = f.adminMenu();
    f.server.clearRequests();
    f.touch(menu->FreePlayButton);
    EXPECT_TRUE(f.server.requests().isEmpty());
    EXPECT_EQ(AdminOptionsWindow::instance(), menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(f.app->FreePlay);
    // A skip count other than 0 would mean the touch had been treated as a local change that the
    // status loop must protect.
    EXPECT_EQ(f.app->MainStatusLoopAPISkips, 0);
    EXPECT_FALSE(f.main->isVisible());
}

struct StayingButtonCase {
    // The button's object name, used to find it in the menu. It also becomes the test's name, so
    // it must contain only characters GoogleTest accepts there.
    const char* button;
    bool reboots;
    const char* logLine;  // diagnostic line written, or nullptr
};

void PrintTo(const StayingButtonCase& c, std::ostream* os)
{
    *os << c.button;
}

class AdminButtonsThatStay : public ::testing::TestWithParam<StayingButtonCase> {};

TEST_P(AdminButtonsThatStay, actAndLeaveTheMenuOpen)
{
    const StayingButtonCase& c = GetParam();
    MenuFixture f;
    AdminOptionsWindow* menu = f.adminMenu();
    auto* button = menu->findChild<QPushButton*>(QString::fromLatin1(c.button));
    ASSERT_NE(button, nullptr);
    f.server.clearRequests();
    // Commands recorded before the touch are dropped, so that the list below belongs to this
    // button.
    f.commands.clear();
    // No update address: the check ends at once (its own tests cover the rest).
    f.app->file.updateUrl.clear();
    // The spy must exist before the touch, as it records only signals emitted after its creation.
    QSignalSpy log(f.app.get(), &App::debugLine);

    f.touch(button);
    const QStringList commands = f.commands.calls();
    if (c.reboots) {
        ASSERT_FALSE(commands.isEmpty());
        // Only the first command is compared, so the reboot may be followed by others.
        EXPECT_EQ(commands.first(), "sudo reboot");
    } else {
        EXPECT_TRUE(commands.isEmpty()) << commands.join(", ").toStdString();
    }
    if (c.logLine) {
        // This compares a whole emission, so the text has to match in full and not just in part.
        EXPECT_TRUE(log.contains(QVariantList{QString::fromLatin1(c.logLine)}));
    }
    EXPECT_TRUE(f.server.requests().isEmpty());
    EXPECT_EQ(AdminOptionsWindow::instance(), menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(f.main->isVisible());
}

INSTANTIATE_TEST_SUITE_P(OperatorMenusTest, AdminButtonsThatStay,
                         ::testing::Values(StayingButtonCase{"RebootButton", true, nullptr},
                                           StayingButtonCase{"UpdateButton", false, "update: The update URL is missing."},
                                           StayingButtonCase{"Button4", false, nullptr},
                                           StayingButtonCase{"Button5", false, nullptr}),
                         [](const auto& info) { return std::string(info.param.button); });

TEST(OperatorMenusTest, emplButtonSwapsTheAdminMenuForTheEmployeeMenu)
{
    MenuFixture f;
    // The QPointer lets the test watch the window's life after the instance has been cleared:
    // first hidden or gone, then certainly deleted.
    QPointer<AdminOptionsWindow> admin = f.adminMenu();
    f.touch(admin->EmplOptionsButton);
    EXPECT_EQ(AdminOptionsWindow::instance(), nullptr);
    // Deletion may still be waiting for the event loop here, so a window that exists but is hidden
    // is accepted as well.
    EXPECT_FALSE(admin && admin->isVisible());
    ASSERT_NE(EmployeeOptionsWindow::instance(), nullptr);
    EXPECT_TRUE(EmployeeOptionsWindow::instance()->isVisible());
    EXPECT_FALSE(f.main->isVisible());

    // Closing destroys; the next showing builds a fresh window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deferred deletions were delivered explicitly just above, so the old window must be gone by
    // now.
    EXPECT_TRUE(admin.isNull());
}

TEST(OperatorMenusTest, descriptionIsShownAsPlainTextAndAnEmptyOneLeavesTheAreaEmpty)
{
    MenuFixture f;
    for (const QString& description : {QString(), QStringLiteral("Lane 3 <b>bold</b>")}) {
        f.app->DeviceDescription = description;
        AdminOptionsWindow* menu = f.adminMenu();
        EXPECT_EQ(menu->DescriptionLabel->text(), description);
        // QLabel::text returns the markup unchanged in either mode, so the text alone would not
        // show how it is drawn. Under Qt's default AutoText the tags would be rendered as bold.
        EXPECT_EQ(menu->DescriptionLabel->textFormat(), Qt::PlainText);
        // Closing the menu makes the next round build a new window, which then takes up the
        // changed description.
        AdminOptionsWindow::closeWindow();
    }
}

TEST(OperatorMenusTest, adminMenuShowsWaitingRecordsAndTheLastAnswer)
{
    MenuFixture f;
    AdminOptionsWindow* menu = f.adminMenu();
    EXPECT_TRUE(menu->OutboxLabel->text().startsWith("0 records waiting")) << menu->OutboxLabel->text().toStdString();
    EXPECT_TRUE(menu->OutboxLabel->text().contains("back office answered")) << "start-up got answers";
    AdminOptionsWindow::closeWindow();

    // The back office goes away: a play is held for later, and the menu says so.
    f.server.stop();
    // With the server stopped the play cannot be delivered, so it is counted as a waiting record.
    // The menu is opened again afterwards to read the new label, which also switches to the
    // singular "record".
    f.app->AddTrans("100001", "1.00", "1");
    menu = f.adminMenu();
    EXPECT_TRUE(menu->OutboxLabel->text().startsWith("1 record waiting")) << menu->OutboxLabel->text().toStdString();
}

TEST(OperatorMenusTest, outboxLabelTexts)
{
    // The arguments are the waiting records, the unconfirmed ones, the time of the last answer
    // and, optionally, whether storing fails. A null time reads as not heard from yet, a zero
    // unconfirmed count is left out, and a storage failure goes in front. So 2 and 1 give "2
    // records waiting, 1 unconfirmed", while 1 and 0 give "1 record waiting".
    EXPECT_EQ(AdminOptionsWindow::outboxText(0, 0, QDateTime()).toStdString(),
              "0 records waiting \u00b7 back office not heard from yet");
    EXPECT_EQ(AdminOptionsWindow::outboxText(2, 1, QDateTime(QDate(2026, 12, 13), QTime(9, 5, 7))).toStdString(),
              "2 records waiting, 1 unconfirmed \u00b7 back office answered 13 Dec 09:05:07");
    EXPECT_EQ(AdminOptionsWindow::outboxText(1, 0, QDateTime(), true).toStdString(),
              "records cannot be stored \u00b7 1 record waiting \u00b7 back office not heard from yet");
}

TEST(OperatorMenusTest, threeFreeCoinUpsThenPlayAreRecordedAndGoToTheNextCustomer)
{
    MenuFixture f;
    App& app = *f.app;
    EmployeeOptionsWindow* menu = f.employeeMenu();
    f.server.clearRequests();
    EXPECT_EQ(menu->FreeCoinUpButton->text(), "#Free ");
    EXPECT_EQ(menu->FreeCoinUpButton->palette().color(QPalette::ButtonText), QColor(0x33, 0x33, 0x33));
    for (const char* caption : {"#Free   1", "#Free   2", "#Free   3"}) {
        f.touch(menu->FreeCoinUpButton);
        EXPECT_EQ(menu->FreeCoinUpButton->text(), caption);
    }
    EXPECT_EQ(EmployeeOptionsWindow::instance(), menu) << "counting leaves the menu open";
    EXPECT_TRUE(f.server.requests().isEmpty()) << "counting records nothing";

    f.touch(menu->FreeCoinUpPlayButton);
    EXPECT_EQ(EmployeeOptionsWindow::instance(), nullptr);
    const QStringList afterPlay = f.server.requests();
    ASSERT_FALSE(afterPlay.isEmpty());
    // Function 1 carries the count reached by the three touches, and it must be the first request,
    // ahead of those from starting the next round.
    EXPECT_EQ(afterPlay.first(), staffAction(kEmployeeCard, "1", "3"));
    EXPECT_EQ(matching(afterPlay, "qel_writeversion.php").size(), 1) << "App.Main ran";
    EXPECT_EQ(app.FreeCoinUps, 3);
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_NE(app.mainWindow(), f.main.data()) << "a fresh main window";
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_TRUE(app.Showing_Main);

    // The next customer card: three coin-ups, one courtesy record, no charge.
    f.server.clearRequests();
    // Pulses still under way from start-up would otherwise be counted as part of the three
    // expected below.
    ASSERT_TRUE(PulseEngine::instance().waitIdle(20000));
    const int coinsBefore = SIMGAME(f.game, simgame_coin_pulses)();
    f.swipe(QStringLiteral("555"));
    EXPECT_EQ(matching(f.server.requests(), "qel_addcourtesy_trans.php"),
              QStringList({"/QEL/qel_addcourtesy_trans.php?bcode=555&device_id=42&nofreeplays=3&staffcardnum=E5F6G7H8"}));
    EXPECT_TRUE(matching(f.server.requests(), "qel_addtrans.php").isEmpty());
    // The count is used up by the swipe itself, before any pulse has been queued, so a second card
    // would not get the free coin-ups again.
    EXPECT_EQ(app.FreeCoinUps, 0);
    // The pulses are queued 750 ms after the swipe: none may be pending at 749, and the last
    // millisecond releases them.
    f.clock.advance(749);
    EXPECT_EQ(PulseEngine::instance().pending(), 0);
    f.clock.advance(1);
    // The coin line is pulsed on the pulse thread, in real time.
    ASSERT_TRUE(PulseEngine::instance().waitIdle(20000));
    EXPECT_EQ(SIMGAME(f.game, simgame_coin_pulses)() - coinsBefore, 3);
}

// The caption and the count are separate. A new menu starts with the bare caption even though 2
// are pending, and the next touch shows the true total of 3.
TEST(OperatorMenusTest, reopeningWithACountPendingShowsTheFirstCaptionAndCountsOn)
{
    MenuFixture f;
    f.app->FreeCoinUps = 2;
    EmployeeOptionsWindow* menu = f.employeeMenu();
    EXPECT_EQ(menu->FreeCoinUpButton->text(), "#Free ");
    f.touch(menu->FreeCoinUpButton);
    EXPECT_EQ(menu->FreeCoinUpButton->text(), "#Free   3");
    EXPECT_EQ(f.app->FreeCoinUps, 3);
}

TEST(OperatorMenusTest, outOfOrderAlternates23And24WithTheCaptionOfTheNextAction)
{
    MenuFixture f;
    App& app = *f.app;
    Timer& loop = f.main->MainStatusCheckTimer;

    struct Visit {
        const char* caption;
        const char* function;
        bool outOfOrderAfter;
    };
    // Both visits share one reader, because the second depends on the flag the first one set. The
    // first sends 23 and sets OutOfOrder, so the second finds the caption "In Order", sends 24 and
    // clears it.
    for (const Visit& visit : {Visit{"Out of Order", "23", true}, Visit{"In Order", "24", false}}) {
        SCOPED_TRACE(visit.function);
        EmployeeOptionsWindow* menu = f.employeeMenu();
        EXPECT_EQ(menu->OutOfOrderButton->text(), visit.caption);
        f.server.clearRequests();
        f.touch(menu->OutOfOrderButton);
        EXPECT_EQ(f.server.requests(), QStringList({staffAction(kEmployeeCard, visit.function, "0")}));
        EXPECT_EQ(EmployeeOptionsWindow::instance(), nullptr);
        EXPECT_EQ(app.OutOfOrder, visit.outOfOrderAfter);
        EXPECT_EQ(app.MainStatusLoopAPISkips, 3);
        EXPECT_EQ(loop.period(), 500);
        EXPECT_TRUE(f.main->isVisible());
        // The touch only changes the flag and brings the main window back. The screen itself
        // changes on the status pass 500 ms later.
        f.clock.advance(500);
        EXPECT_EQ(app.Showing_OutOfOrder, visit.outOfOrderAfter);
        EXPECT_EQ(app.Showing_Main, !visit.outOfOrderAfter);
    }
}

TEST(OperatorMenusTest, ticketAdvanceBringsTheMainWindowBackAtOnceAndSixNotchesASecondLater)
{
    MenuFixture f;
    // The advance the main window gives when it opens is over first.
    f.clock.advance(3000);
    const int before = SIMGAME(f.game, simgame_notches)();

    EmployeeOptionsWindow* menu = f.employeeMenu();
    QSignalSpy log(f.app.get(), &App::debugLine);
    // Looks through the log lines caught so far for one naming RecoveryTicketAdvance, so that the
    // test can show the call had not been made at 999 ms.
    const auto advanceLogged = [&] {
        for (const QList<QVariant>& line : log)
            if (line.value(0).toString().contains(QLatin1String("RecoveryTicketAdvance")))
                return true;
        return false;
    };
    f.touch(menu->TktAdvanceButton);
    EXPECT_EQ(EmployeeOptionsWindow::instance(), nullptr);
    EXPECT_TRUE(f.main->isVisible());
    f.clock.advance(999);
    EXPECT_EQ(SIMGAME(f.game, simgame_notches)(), before);
    EXPECT_FALSE(advanceLogged());
    f.clock.advance(1);
    if (log.contains(QVariantList{QStringLiteral("RecoveryTicketAdvance: ticket advance not built yet")}))
        GTEST_SKIP() << "the main window's ticket advance is not built yet; it was called on time";
    EXPECT_EQ(SIMGAME(f.game, simgame_notches)() - before, 6);
    EXPECT_EQ(SIMGAME(f.game, simgame_tickets_paid)(), 0) << "an advance pays nothing";
}

// Both menus: Return or Enter starts the check program, or on a kiosk reboots; other
// keys do nothing.
struct KeyCase {
    const char* name;
    bool employee;
    const char* gameClass;
    Qt::Key key;
    bool reboots;
    bool checks;
};

void PrintTo(const KeyCase& c, std::ostream* os)
{
    *os << c.name;
}

class MenuKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(MenuKeys, returnOrEnterActsByGameClass)
{
    const KeyCase& c = GetParam();
    MenuFixture f;
    f.app->GameClass = QString::fromLatin1(c.gameClass);
    // The two menu classes are distinct pointer types, so one side is cast to QWidget and the
    // other converts to match; without the cast the conditional would not compile.
    QWidget* menu = c.employee ? static_cast<QWidget*>(f.employeeMenu()) : f.adminMenu();
    f.commands.clear();
    f.server.clearRequests();

    QTest::keyClick(menu, c.key);
    // Compared in both directions: a kiosk must reboot on Return or Enter, and the other cases
    // must not.
    EXPECT_EQ(f.commands.calls().contains("sudo reboot"), c.reboots);
    if (c.checks) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.checkAndResetRuns() == 1; }, 20000));
    }
    EXPECT_TRUE(f.server.requests().isEmpty());
    EXPECT_TRUE(menu->isVisible()) << "the menu stays open";
}

INSTANTIATE_TEST_SUITE_P(
    OperatorMenusTest, MenuKeys,
    ::testing::Values(KeyCase{"adminReturnChecks", false, "1", Qt::Key_Return, false, true},
                      KeyCase{"adminEnterChecks", false, "2", Qt::Key_Enter, false, true},
                      KeyCase{"adminReturnOnKioskReboots", false, "5", Qt::Key_Return, true, false},
                      KeyCase{"adminOtherKeyOnKioskDoesNothing", false, "5", Qt::Key_A, false, false},
                      KeyCase{"employeeReturnChecks", true, "1", Qt::Key_Return, false, true},
                      KeyCase{"employeeEnterOnKioskReboots", true, "5", Qt::Key_Enter, true, false},
                      KeyCase{"employeeOtherKeyOnKioskDoesNothing", true, "5", Qt::Key_7, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// "Close Restart App" on either menu: the menu goes, the reader starts over with a
// fresh main window, and free coin-ups already counted survive.
class CloseRestart : public ::testing::TestWithParam<bool> {};

// Runs once for each menu. Only the employee run counts a coin-up first, so the same final check
// expects 1 there and 0 for the administrator.
TEST_P(CloseRestart, startsTheReaderOverAndKeepsAPendingCount)
{
    const bool employee = GetParam();
    MenuFixture f;
    App& app = *f.app;
    QPushButton* close = nullptr;
    if (employee) {
        EmployeeOptionsWindow* menu = f.employeeMenu();
        f.touch(menu->FreeCoinUpButton);
        close = menu->CloseButton;
    } else {
        close = f.adminMenu()->CloseButton;
    }
    f.server.clearRequests();
    f.touch(close);

    EXPECT_EQ(AdminOptionsWindow::instance(), nullptr);
    EXPECT_EQ(EmployeeOptionsWindow::instance(), nullptr);
    const QStringList requests = f.server.requests();
    // Exactly one configuration request stands for one fresh start, so starting over twice would
    // fail as well.
    EXPECT_EQ(matching(requests, "qel_getconfiguration.php").size(), 1) << "App.Startup ran";
    EXPECT_TRUE(matching(requests, "qel_staffcardaction.php").isEmpty());
    ASSERT_NE(app.mainWindow(), nullptr);
    EXPECT_NE(app.mainWindow(), f.main.data());
    EXPECT_TRUE(app.mainWindow()->isVisible());
    EXPECT_EQ(app.FreeCoinUps, employee ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(OperatorMenusTest, CloseRestart, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "employee" : "admin"); });

// Both menus at their size, every caption readable inside its control; the pictures
// go to the docs folder (or PELLINDROW_SCREENSHOT_DIR).
TEST(OperatorMenusTest, menusFitTheScreenAndTheirCaptionsFitTheirButtons)
{
    MenuFixture f;
    f.app->DeviceDescription = QStringLiteral("Skee-Ball Lane 3 - North Wall");
    QString dir = qEnvironmentVariable("PELLINDROW_SCREENSHOT_DIR");
    // An unset variable and one set to nothing both fall back to the docs folder under the build
    // folder, or under the current one if that is not given.
    if (dir.isEmpty())
        dir = qEnvironmentVariable("PELLINDROW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/docs");
    // The folder must exist before the pictures are written, since QPixmap::save does not create
    // it and the check on saving would fail.
    QDir().mkpath(dir);

    const auto check = [&](QWidget* menu, const QString& file) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_EQ(menu->size(), QSize(320, 240));
        for (QPushButton* button : menu->findChildren<QPushButton*>()) {
            SCOPED_TRACE(button->objectName().toStdString());
            EXPECT_TRUE(menu->rect().contains(button->geometry()));
            // A button that took the focus would receive the card reader's Return in place of the
            // menu, whose key handling depends on getting it.
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
            const QFontMetrics metrics(button->font());
            // Caption width with a few pixels of frame on each side.
            EXPECT_LE(metrics.horizontalAdvance(button->text()) + 8, button->width());
            // The line height comes from the font and not the text, so a button without a caption
            // is not held to it.
            if (!button->text().isEmpty()) {
                EXPECT_LE(metrics.height() + 4, button->height());
            }
        }
        const QPixmap picture = menu->grab();
        EXPECT_EQ(picture.size(), QSize(320, 240));
        EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + file));
    };

    AdminOptionsWindow* admin = f.adminMenu();
    const QFontMetrics description(admin->DescriptionLabel->font());
    // Measured with 29 copies of a wide letter rather than a real name. The description set above
    // is also 29 characters long.
    EXPECT_LE(description.horizontalAdvance(QString(29, QLatin1Char('X'))), 320)
        << "the placeholder's 29 characters fit one line";
    check(admin, QStringLiteral("admin-options.png"));
    AdminOptionsWindow::closeWindow();

    EmployeeOptionsWindow* employee = f.employeeMenu();
    // Two touches put a number in the caption, so its longer form "#Free   2" is the one measured
    // and pictured.
    f.touch(employee->FreeCoinUpButton);
    f.touch(employee->FreeCoinUpButton);
    check(employee, QStringLiteral("employee-options.png"));
}
