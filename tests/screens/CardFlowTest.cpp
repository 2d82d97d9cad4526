// The card flow, as the main window runs it but without the window: a card typed into
// the card field and Return, against a loopback back office, the simulated game and a
// manual clock. No browser engine starts.

#include "tests/screens/ScreenFixture.h"


#include <memory>

using namespace pellindrow;
using pellindrow::test::ScreenFixture;
using pellindrow::test::TestScreen;

namespace {

// Types cards into an opened screen and checks what each read leaves behind: the requests the back
// office received, the screen shown, the app's fields and the coin pulses sent to the game. A test
// sets its replies and settings, opens the window, swipes, and then looks at the result. The
// requests are compared as ordered lists, so a missing, extra or early request fails. Time moves
// when a test moves the manual clock, which is why waits are split to the millisecond and their
// order within a test matters.
const QString kStaffLookup = QStringLiteral("qel_staffcardlookup.php");
const QString kStaffPermitted = QStringLiteral("staffpermitted.php");
const QString kBalanceDisable = QStringLiteral("qel_getbalanceanddisableeticket.php");
const QString kBalance = QStringLiteral("qel_getbalance.php");
const QString kBalanceETicket = QStringLiteral("qel_getbalanceandeticket.php");

// Turns a short script and query into the form the fixture records, so it can be compared with
// requests(). Where the query ends in a value, as in "bcode=", the tests append the card to the
// result.
QString t(const char* scriptAndQuery)
{
    return ScreenFixture::target(QString::fromLatin1(scriptAndQuery));
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row. Each QFETCH must use the name and type
// given in addColumn.
class CardFlowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> f;

private slots:
    // Runs before every test and every data row, so no row sees the settings, requests or log of
    // the one before.
    void init()
    {
        f = std::make_unique<ScreenFixture>();
        // One coin-up is two pulses here. The counts expected below rest on this: 2 for a paid
        // play, 6 for three courtesy plays and 6 for three free reads.
        f->app->CoinPulse = QStringLiteral("2");
    }
    // Qt Test calls this after a failed check too, so the window and its back office are gone
    // before the next fixture is made.
    void cleanup() { f.reset(); }

    // ---- staff cards ----

    void staffCheck_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("adminStatus");
        QTest::addColumn<QString>("employeeStatus");
        QTest::addColumn<QStringList>("firstRequests");
        QTest::addColumn<int>("adminWindows");
        QTest::addColumn<int>("employeeWindows");

        // The administrator check is a lookup followed by a permission request with access id 1.
        // The staff_id of 77 is the one the lookup reply in staffCheck hands out.
        const QStringList adminRequests = {t("qel_staffcardlookup.php?bcode=12345678"),
                                           t("staffpermitted.php?staff_id=77&device_id=11&staffcardaccess_id=1")};
        // When the administrator check says no, the lookup is made again before the permission
        // with access id 2 is asked, so a card that is not an administrator's costs four staff
        // requests.
        const QStringList bothRequests = adminRequests + QStringList{
            t("qel_staffcardlookup.php?bcode=12345678"),
            t("staffpermitted.php?staff_id=77&device_id=11&staffcardaccess_id=2")};
        QTest::newRow("administrator") << "12345678" << "True" << "True" << adminRequests << 1 << 0;
        // The status is matched whatever its case. The employee status is left empty because that
        // request is not made once the administrator check has said yes.
        QTest::newRow("administrator, word in other case") << "12345678" << "TRUE" << "" << adminRequests << 1 << 0;
        QTest::newRow("employee") << "12345678" << "False" << "True" << bothRequests << 0 << 1;
        // A customer's card may happen to have eight characters. Both checks say no, no staff
        // window opens, and the read goes on to the balance request like any other.
        QTest::newRow("8-character customer card") << "12345678" << "False" << "" << bothRequests << 0 << 0;
        // Both statuses are True here and in the next row, so a staff window would open if the
        // question were asked. It is the length that keeps it out: 7 and 9 characters go straight
        // to the balance, and 8 is looked up.
        QTest::newRow("7 characters: no staff request")
            << "1234567" << "True" << "True" << QStringList{t("qel_getbalanceanddisableeticket.php?bcode=1234567")}
            << 0 << 0;
        QTest::newRow("9 characters: no staff request")
            << "123456789" << "True" << "True" << QStringList{t("qel_getbalanceanddisableeticket.php?bcode=123456789")}
            << 0 << 0;
    }
    void staffCheck()
    {
        QFETCH(QString, card);
        QFETCH(QString, adminStatus);
        QFETCH(QString, employeeStatus);
        QFETCH(QStringList, firstRequests);
        QFETCH(int, adminWindows);
        QFETCH(int, employeeWindows);

        f->office.setReply(kStaffLookup, QStringLiteral("<staffid>77</staffid>"));
        // Both permission requests go to the same script, so each reply is tied to the part of the
        // query that tells them apart.
        f->office.setReply(kStaffPermitted, "<status>" + adminStatus + "</status>", "staffcardaccess_id=1");
        f->office.setReply(kStaffPermitted, "<status>" + employeeStatus + "</status>", "staffcardaccess_id=2");
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>0.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        TestScreen* w = f->open();
        f->swipe(card);

        const QStringList requests = f->office.requests();
        // Compares just the start of the list, since a customer's card goes on to further
        // requests. mid() returns fewer items when the list is short, so a missing staff request
        // fails as well.
        QCOMPARE(requests.mid(0, firstRequests.size()), firstRequests);
        QCOMPARE(f->adminWindows(), adminWindows);
        QCOMPARE(f->employeeWindows(), employeeWindows);
        const bool staff = adminWindows + employeeWindows > 0;
        if (staff) {
            // With the start already compared, an equal size makes the whole list exact.
            QCOMPARE(requests.size(), firstRequests.size());  // no balance request, no charge
            QVERIFY(!w->isVisible());
            QCOMPARE(w->BarcodeTextField->text(), QString());
        } else {
            QVERIFY(requests.contains(t("qel_getbalanceanddisableeticket.php?bcode=") + card));
            QVERIFY(w->isVisible());
        }
        // The number is kept for every eight-character card, including the customer's card that
        // opened no window.
        if (card.size() == 8)
            QCOMPARE(f->app->StaffCardNum, card);
    }

    // ---- plays ----

    void playAgainstPrice_data()
    {
        QTest::addColumn<QString>("price");
        QTest::addColumn<QString>("balance");
        QTest::addColumn<bool>("charged");
        // The price is compared inclusively: 1.00 against 1.00 is charged, while 0.99 in the next
        // row is not.
        QTest::newRow("balance equal to the price") << "1.00" << "1.00" << true;
        QTest::newRow("one cent below the price") << "1.00" << "0.99" << false;
        QTest::newRow("balance well above") << "2.50" << "12.50" << true;
        // An empty balance is not taken as enough for a play, and it stays empty in CardBalance
        // instead of becoming "0".
        QTest::newRow("empty balance (no answer)") << "1.00" << "" << false;
    }
    void playAgainstPrice()
    {
        QFETCH(QString, price);
        QFETCH(QString, balance);
        QFETCH(bool, charged);
        f->app->Price1_1 = price;
        f->office.setReply(kBalanceDisable, "<balance>" + balance +
                                                "</balance><disableeticket>0</disableeticket><livecard>1</livecard>");
        // The answer to the request made after the charge. In the row with 12.50 and a price of
        // 2.50 a subtraction would give 10.00, but 0.00 is expected, which shows that the balance
        // kept is the one the back office reports.
        f->office.setReply(kBalance, QStringLiteral("<balance>0.00</balance>"));
        TestScreen* w = f->open();
        // Seven characters keep the staff lookup out of the request list.
        f->swipe(QStringLiteral("1234567"));

        QStringList expected = {t("qel_getbalanceanddisableeticket.php?bcode=1234567")};
        if (charged) {
            expected << t("qel_addtrans.php?bcode=1234567&device_id=11&points=") + price + "&quantity=1"
                     << t("qel_getbalance.php?bcode=1234567");
        }
        QCOMPARE(f->office.requests(), expected);
        QCOMPARE(f->screen(), charged ? QStringLiteral("ThankYou") : QStringLiteral("AddMore"));
        QCOMPARE(f->app->CardBalance, charged ? QStringLiteral("0.00") : balance);
        QCOMPARE(f->app->SwipedBarcode.get(), QStringLiteral("1234567"));
        QVERIFY(f->log().text().contains("Made it right before addtrans"));
        if (charged)
            QVERIFY(f->log().text().contains("next line addtrans1234567total:" + price + "qty1"));
        QCOMPARE(w->BarcodeTextField->text(), QString());

        // The coin-up comes 750 ms after the read, not before.
        QCOMPARE(f->coinPulsesAfter(749), 0);
        // The two waits add up to 750 ms, so they must stay in this order. A refused play gives no
        // pulses at either point.
        QCOMPARE(f->coinPulsesAfter(1), charged ? 2 : 0);
    }

    void emptyOrRefusedRead_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("payingOut");
        QTest::addColumn<QString>("paidCard");
        QTest::newRow("Enter alone") << "" << false << "NOT_BEEN_SWIPED";
        QTest::newRow("card not starting with a number") << "ABC123" << false << "NOT_BEEN_SWIPED";
        // The card is a good one. It is refused because PayingOutNow is set and ETicketBarcode
        // names a different card, 1111111.
        QTest::newRow("second card while tickets are paid to the first") << "2222222" << true << "1111111";
    }
    void emptyOrRefusedRead()
    {
        QFETCH(QString, card);
        QFETCH(bool, payingOut);
        QFETCH(QString, paidCard);
        TestScreen* w = f->open();
        f->app->PayingOutNow = payingOut;
        f->app->ETicketBarcode = paidCard;
        f->swipe(card);
        QCOMPARE(f->screen(), QStringLiteral("PleaseWait"));
        QVERIFY(f->office.requests().isEmpty());
        QCOMPARE(w->BarcodeTextField->text(), QString());
        // The field is also closed while PleaseWait is up, so another card cannot be typed into it
        // yet.
        QVERIFY(!w->BarcodeTextField->isEnabled());
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    void cardBeingPaidPlaysWhilePayingOut()
    {
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->open();
        f->app->PayingOutNow = true;
        // The same state as in the refused row above, but the card read is the one being paid. It
        // may go on playing while its tickets come in.
        f->app->ETicketBarcode = QStringLiteral("1111111");
        f->swipe(QStringLiteral("1111111"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        QCOMPARE(f->office.requests().first(), t("qel_getbalanceanddisableeticket.php?bcode=1111111"));
    }

    void ticketsDisabledOnClassTwo_cardNotValid()
    {
        // On game class 2 a reply with disableeticket 1 turns the card away although its 5.00 is
        // there. The single request checked below shows that it is not charged.
        f->app->GameClass = QStringLiteral("2");
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>1</disableeticket>"
                                                           "<livecard>1</livecard>"));
        TestScreen* w = f->open();
        f->swipe(QStringLiteral("1234567"));
        QVERIFY(f->app->Showing_CardNotValid);
        QCOMPARE(f->office.requests().size(), 1);
        QCOMPARE(w->BarcodeTextField->text(), QStringLiteral("1234567"));  // no common end
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    void courtesyPlays_threeCoinUpsOneRecordNoCharge()
    {
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>0.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kBalance, QStringLiteral("<balance>0.00</balance>"));
        TestScreen* w = f->open();
        // Set directly, without a staff card being read first. The courtesy record must carry this
        // number as staffcardnum.
        f->app->StaffCardNum = QStringLiteral("87654321");
        f->app->FreeCoinUps = 3;
        // The free plays were set after the window had opened, so the main screen is shown again
        // to take them up in its backdrop.
        w->Show_Main();
        QCOMPARE(w->backdropName(), QStringLiteral("Courtesy_Plays"));
        QVERIFY(!w->AttractHTMLViewer->isVisible());

        // Output 4 may have been written to before the swipe. Remembering the count lets the check
        // at the end look at this read's writes alone.
        const size_t writesBefore = f->game.writesTo(4).size();
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->office.requests(),
                 QStringList({t("qel_getbalanceanddisableeticket.php?bcode=1234567"),
                              t("qel_addcourtesy_trans.php?bcode=1234567&device_id=11&nofreeplays=3&staffcardnum=87654321"),
                              t("qel_getbalance.php?bcode=1234567")}));
        // One swipe uses up all three plays, recorded as nofreeplays=3 in a single request, and
        // the normal backdrop comes back.
        QCOMPARE(f->app->FreeCoinUps, 0);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QCOMPARE(w->backdropName(), QStringLiteral("CardReader_Background_Main"));
        // Three complete trains of two pulses, back to back.
        QCOMPARE(f->coinPulsesAfter(749), 0);
        QCOMPARE(f->coinPulsesAfter(1), 6);
        const auto all = f->game.writesTo(4);
        const std::vector<simgame_write> writes(all.begin() + writesBefore, all.end());
        // 3 coin-ups of 2 pulses, each pulse written as on and then off: 3 * 2 * 2 = 12 writes.
        // They must alternate from 1 to 0, so two trains cannot overlap and the output ends at 0.
        QCOMPARE(int(writes.size()), 12);
        for (size_t i = 0; i < writes.size(); ++i)
            QCOMPARE(writes[i].value, i % 2 == 0 ? 1 : 0);
    }

    // ---- special screens ----

    void freePlay_everyReadOneCoinUpNothingRecorded()
    {
        f->app->FreePlay = true;
        TestScreen* w = f->open();
        QVERIFY(f->app->Showing_FreePlay);
        // In free play the text is not judged: a card, letters and Enter alone each earn a
        // coin-up. The field is cleared and stays open for the next read.
        for (const char* card : {"1234567", "ABC", ""}) {
            f->swipe(QString::fromLatin1(card));
            QCOMPARE(w->BarcodeTextField->text(), QString());
            QVERIFY(w->BarcodeTextField->isEnabled());
        }
        QVERIFY(f->office.requests().isEmpty());
        // All three reads are made before this wait, and all their pulses are expected in it. A
        // later read therefore must not cancel or replace the coin-up still waiting from an
        // earlier one.
        QCOMPARE(f->coinPulsesAfter(750), 3 * 2);
        QVERIFY(f->app->Showing_FreePlay);
    }

    void outOfOrder_readOnlyClearsTheField()
    {
        f->app->OutOfOrder = true;
        // With both set, out of order wins: the read gives no coin-up, though free play alone
        // would give one.
        f->app->FreePlay = true;
        TestScreen* w = f->open();
        QCOMPARE(f->screen(), QStringLiteral("OutOfOrder"));
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(w->BarcodeTextField->text(), QString());
        QVERIFY(w->BarcodeTextField->isEnabled());
        QVERIFY(f->office.requests().isEmpty());
        QCOMPARE(f->screen(), QStringLiteral("OutOfOrder"));
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    void checkBalance_swipeShowsYouHaveThenMain()
    {
        f->office.setReply(kBalanceETicket, QStringLiteral("<balance>12.50</balance><eticket_amount>340</eticket_amount>"));
        TestScreen* w = f->open();
        w->Show_CheckBalance();  // a touch on the attract page
        QVERIFY(w->BarcodeTextField->isEnabled());
        // Seven seconds after the touch the screen must still take a card.
        f->clock.advance(7000);
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->office.requests(), QStringList{t("qel_getbalanceandeticket.php?bcode=1234567")});
        QCOMPARE(f->screen(), QStringLiteral("YouHave"));
        QCOMPARE(f->app->CardBalance, QStringLiteral("12.50"));
        QCOMPARE(f->app->ETicketBalanceCheckAmount, QStringLiteral("340"));
        // Left running, this timer could fire while YouHave is up and disturb its three seconds.
        QVERIFY(!w->CheckBalanceTimer.isRunning());
        QVERIFY(!w->BarcodeTextField->isEnabled());
        f->clock.advance(2999);
        QCOMPARE(f->screen(), QStringLiteral("YouHave"));
        f->clock.advance(1);
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        // Both amounts go back to "0" along with the screen, so the next player does not meet the
        // last card's figures.
        QCOMPARE(f->app->CardBalance, QStringLiteral("0"));
        QCOMPARE(f->app->ETicketBalanceCheckAmount, QStringLiteral("0"));
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    // The page is loaded afresh after so many showings (the browser engine keeps a
    // little memory at every one), only when a screen hides it, and only once it has
    // loaded. The fresh load's title is its one change, and the fresh page's first
    // touch gives a title the old page had already given: both must come out as they do
    // after the window's opening.
    void attractPage_loadedAfreshAfterManyShowings_andTouchesStillCount()
    {
        const int perPage = MainScreen::kAttractShowingsPerPage;
        const QString address = QStringLiteral("file:///home/pi/Pellindrow/index.html");
        const QString firstTouch = QStringLiteral("Pellindrow \u2022 balance check 1");
        TestScreen* w = f->open();
        QVERIFY(w->AttractHTMLViewer->isVisible());
        // Gives by hand the calls of one page load. The address given as the first title is not
        // counted, so a load brings PageChangeEventCount from 0 to 1 and the first touch brings it
        // to 2.
        const auto load = [&] {
            w->AttractHTMLViewer_TitleChanged(address);
            w->AttractHTMLViewer_TitleChanged(QStringLiteral("Pellindrow"));
            w->AttractHTMLViewer_LoadFinished();
        };
        // Hides the page with a play's screen and shows it again.
        const auto showings = [&](int n) {
            for (int i = 0; i < n; ++i) {
                w->Show_ThankYou();
                w->Show_Main();
            }
        };

        // Never loaded (no page file): nothing to renew however often it is shown.
        showings(perPage * 2);
        QCOMPARE(w->attractRenewals, 0);

        load();
        w->AttractHTMLViewer_TitleChanged(firstTouch);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));
        QCOMPARE(w->PageChangeEventCount, 2);
        w->Show_Main();
        // The Show_Main just above is showing 1 and these make up the rest, perPage in all. The
        // last hide in the loop comes at perPage - 1, one too early for a renewal, and the page is
        // left visible with the count full.
        showings(perPage - 1);
        QCOMPARE(w->attractRenewals, 0);
        QVERIFY(w->AttractHTMLViewer->isVisible());
        w->Show_Main();  // already showing: not another showing
        // The count is full and the page is now hidden, so this is the moment for the renewal.
        w->Show_ThankYou();
        QCOMPARE(w->attractRenewals, 1);
        QVERIFY(!w->AttractHTMLViewer->isVisible());
        QCOMPARE(w->PageChangeEventCount, 0);

        load();
        QCOMPARE(w->PageChangeEventCount, 1);
        // The fresh load's title must not be taken for a touch, which would have brought up
        // CheckBalance over the play's screen.
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        w->Show_Main();
        w->AttractHTMLViewer_TitleChanged(firstTouch);
        QCOMPARE(w->PageChangeEventCount, 2);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));

        // The count starts again with the fresh page.
        w->Show_Main();
        // Two showings have been made since the fresh load, one before the touch and one after it,
        // so perPage - 2 more fill the count. The next hide renews.
        showings(perPage - 2);
        QCOMPARE(w->attractRenewals, 1);
        w->Show_ThankYou();
        QCOMPARE(w->attractRenewals, 2);

        // A view that starts no fresh load leaves the page as it was: its touches still
        // count, and every hide asks again.
        load();
        // Makes the test's view turn the renewal down. attractRenewals still counts the request,
        // but PageChangeEventCount keeps its 1 because the old page, with its title already given,
        // is still there.
        w->renewalStarts = false;
        w->Show_Main();
        showings(perPage - 1);
        w->Show_ThankYou();
        QCOMPARE(w->attractRenewals, 3);
        QCOMPARE(w->PageChangeEventCount, 1);
        w->Show_Main();
        w->AttractHTMLViewer_TitleChanged(firstTouch);
        QCOMPARE(w->PageChangeEventCount, 2);
        QCOMPARE(f->screen(), QStringLiteral("CheckBalance"));
        // The touch itself hid the page by bringing up CheckBalance, and that hide asked for the
        // fourth time.
        QCOMPARE(w->attractRenewals, 4);
    }

    void checkBalance_refusedReads_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("payingOut");
        QTest::addColumn<bool>("payoutTimerRunning");
        QTest::newRow("tickets paid to another card") << "2222222" << true << false;
        QTest::newRow("not a number") << "X" << false << false;
        // A good card with no payout under way: the running ETicketPayoutTimer alone is what
        // refuses it.
        QTest::newRow("payout pending") << "1234567" << false << true;
    }
    void checkBalance_refusedReads()
    {
        QFETCH(QString, card);
        QFETCH(bool, payingOut);
        QFETCH(bool, payoutTimerRunning);
        TestScreen* w = f->open();
        f->app->PayingOutNow = payingOut;
        f->app->ETicketBarcode = QStringLiteral("1111111");
        if (payoutTimerRunning) {
            // Ten seconds is long enough for the payout to be still pending when the card is read.
            w->ETicketPayoutTimer.setPeriod(10000);
            w->ETicketPayoutTimer.start(Timer::Mode::Single);
        }
        w->Show_CheckBalance();
        f->swipe(card);
        QCOMPARE(f->screen(), QStringLiteral("PleaseWait"));
        QVERIFY(f->office.requests().isEmpty());
    }

    void collect_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<bool>("cardNotValid");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("accepted") << "<balance>1.00</balance><disableeticket>0</disableeticket><livecard>1</livecard>"
                                  << "Main" << false << true;
        // Missing fields do not refuse a collecting card; it takes an explicit disableeticket 1 or
        // livecard 0. A play is stricter, since an empty balance does not pay for one.
        QTest::newRow("accepted on an empty answer")
            << "" << "Main" << false << true;
        // No screen name is expected while the card is shown as not valid, so the cardNotValid
        // column tells this outcome apart.
        QTest::newRow("refused: e-tickets disabled")
            << "<balance>1.00</balance><disableeticket>1</disableeticket><livecard>1</livecard>" << "" << true << false;
        QTest::newRow("refused: card not live")
            << "<balance>1.00</balance><disableeticket>0</disableeticket><livecard>0</livecard>" << "PleaseWait"
            << false << false;
    }
    void collect()
    {
        QFETCH(QString, reply);
        QFETCH(QString, screen);
        QFETCH(bool, cardNotValid);
        QFETCH(bool, accepted);
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, reply);
        TestScreen* w = f->open();
        f->app->ETicketBalance = QStringLiteral("15");
        f->app->PayingOutNow = true;
        // Stopped so that its ticks play no part in what the swipe is checked for.
        w->CheckingForTicketsTimer.stop();
        w->Show_SwipeToCollect();
        f->swipe(QStringLiteral("7654321"));

        QCOMPARE(f->office.requests(), QStringList{t("qel_getbalanceanddisableeticket.php?bcode=7654321")});
        QCOMPARE(f->screen(), screen);
        QCOMPARE(f->app->Showing_CardNotValid, cardNotValid);
        QVERIFY(f->log().text().contains("\rGotBarcode\rGetBalanceandDisableETicket has been called \r"));
        if (accepted) {
            // Accepting a card just names it as the one to be paid. The 15 tickets are still owed
            // at this point; the payout is left to the single 50 ms timer checked below.
            QCOMPARE(f->app->ETicketBarcode.get(), QStringLiteral("7654321"));
            QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("15"));
            QVERIFY(f->log().text().contains("\rETicketBarcode:7654321"));
            QCOMPARE(w->ETicketPayoutTimer.mode(), Timer::Mode::Single);
            QCOMPARE(w->ETicketPayoutTimer.period(), 50);
            QVERIFY(w->ETicketPayoutTimer.isRunning());
        } else {
            // Refused, the card takes nothing; the tickets stay for one that may have them.
            QCOMPARE(f->app->ETicketBalance.get(), QStringLiteral("15"));
            QCOMPARE(f->app->ETicketBarcode.get(), Settings::NotBeenSwiped);
            QVERIFY(f->app->PayingOutNow);
            QVERIFY(!w->ETicketPayoutTimer.isRunning());
            QVERIFY(f->log().text().contains("\rno active card confirmed or Eticket disabled"));
            // Entries in the log begin with \r, so this finds "returning" as a whole entry,
            // whether it is the last one or another follows.
            QVERIFY(f->log().text().endsWith("\rreturning") ||
                    f->log().text().contains("\rreturning\r"));
        }
        // Collecting is not a play, so no coin-up follows. This check stays last because it moves
        // the clock past the 50 ms payout timer examined above.
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    void refusedCollectNotLive_returnsToSwipeToCollect()
    {
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, QStringLiteral("<disableeticket>0</disableeticket><livecard>0</livecard>"));
        TestScreen* w = f->open();
        w->Show_SwipeToCollect();
        f->swipe(QStringLiteral("7654321"));
        QCOMPARE(f->screen(), QStringLiteral("PleaseWait"));
        // After a refused collect the reader must come back to the collect screen by itself with
        // the field open, so that another card can be tried for the same tickets.
        f->clock.advance(1700);
        QCOMPARE(f->screen(), QStringLiteral("SwipeToCollect"));
        QVERIFY(w->BarcodeTextField->isEnabled());
    }

    void swipeToCollectMode_playForgetsTheCard()
    {
        f->app->SwipeToCollect = true;
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>5.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        f->office.setReply(kBalance, QStringLiteral("<balance>4.00</balance>"));
        f->open();
        f->swipe(QStringLiteral("1234567"));
        QCOMPARE(f->screen(), QStringLiteral("ThankYou"));
        // A play normally leaves its card in SwipedBarcode. In this mode tickets go to whichever
        // card is swiped to collect them, so the playing card must not be remembered. The coin-up
        // still comes.
        QCOMPARE(f->app->SwipedBarcode.get(), Settings::NotBeenSwiped);
        QCOMPARE(f->app->ETicketBarcode.get(), Settings::NotBeenSwiped);
        QCOMPARE(f->coinPulsesAfter(750), 2);
    }

    void kioskClassFive_neverChargesOnTheMainScreen()
    {
        f->app->GameClass = QStringLiteral("5");
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>50.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        TestScreen* w = f->open();
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        // Earlier cards are put in so that the checks below prove the read clears both fields, not
        // just that they were empty already. The 50.00 balance rules out a low balance as the
        // reason for not charging.
        f->app->SwipedBarcode = QStringLiteral("1111111");
        f->app->ETicketBarcode = QStringLiteral("1111111");
        f->swipe(QStringLiteral("1234567"));
        QVERIFY(f->office.requests().isEmpty());
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QCOMPARE(f->app->SwipedBarcode.get(), Settings::NotBeenSwiped);
        QCOMPARE(f->app->ETicketBarcode.get(), Settings::NotBeenSwiped);
        QCOMPARE(w->BarcodeTextField->text(), QString());
        // A refused read on a kiosk leaves the screen as it is.
        f->app->PayingOutNow = true;
        // The first read reset ETicketBarcode, so this card does not match it and is refused.
        // Another game class would show PleaseWait here.
        f->swipe(QStringLiteral("2222222"));
        QCOMPARE(f->screen(), QStringLiteral("Main"));
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    // ---- not connected ----

    void backOfficeDown_playReadShowsItsOutcomeThenNotConnectedThreeSecondsLater()
    {
        TestScreen* w = f->open();
        // Stopped after the window has opened, so it is the swipe's own request that fails.
        f->office.stop();
        f->swipe(QStringLiteral("1234567"));
        // The read ends as any read on a zero balance would.
        QCOMPARE(f->screen(), QStringLiteral("AddMore"));
        // A failed request leaves "0", unlike an empty answer from a running back office, which
        // leaves the balance empty.
        QCOMPARE(f->app->CardBalance, QStringLiteral("0"));
        QVERIFY(w->log().text().contains(QStringLiteral("\r103'd")));
        // The player sees the outcome of the read for a full three seconds before NotConnected
        // replaces it: nothing at 2999 ms, the change at 3000.
        f->clock.advance(2999);
        QVERIFY(!f->app->Showing_NotConnected);
        f->clock.advance(1);
        QVERIFY(f->app->Showing_NotConnected);
        QCOMPARE(w->picture, QStringLiteral("Not_connected"));
        QCOMPARE(f->coinPulsesAfter(1000), 0);
    }

    void notConnected_shortReadRestarts_longReadPlays_data()
    {
        QTest::addColumn<QString>("card");
        QTest::addColumn<bool>("restarts");
        // The limit lies between 12 and 13 characters. Up to 12, and for Enter alone, a read on
        // the NotConnected screen asks for a restart; with 13 it is handled as a card.
        QTest::newRow("12 characters") << "123456789012" << true;
        QTest::newRow("empty read") << "" << true;
        QTest::newRow("13 characters") << "1234567890123" << false;
    }
    void notConnected_shortReadRestarts_longReadPlays()
    {
        QFETCH(QString, card);
        QFETCH(bool, restarts);
        f->office.setReply(kBalanceDisable, QStringLiteral("<balance>0.00</balance><disableeticket>0</disableeticket>"
                                                           "<livecard>1</livecard>"));
        TestScreen* w = f->open();
        w->Show_NotConnected();
        f->swipe(card);
        const QStringList requests = f->office.requests();
        if (restarts) {
            // The fixture counts restarts, so the test goes on afterwards and can check that no
            // request went out.
            QCOMPARE(f->restarts(), 1);
            QVERIFY(requests.isEmpty());
        } else {
            QCOMPARE(f->restarts(), 0);
            QCOMPARE(requests, QStringList{t("qel_getbalanceanddisableeticket.php?bcode=") + card});
            // The long card is read as usual from NotConnected, and its balance of 0.00 does not
            // cover a play.
            QCOMPARE(f->screen(), QStringLiteral("AddMore"));
        }
    }
};

PELLINDROW_CORE_QTEST_MAIN(CardFlowTest)
#include "CardFlowTest.moc"
