// The reader killed outright (SIGKILL) in the middle of its work: a payout made while
// the back office is down still arrives once after a restart, and one that was out
// when the kill came is held for reconciliation, never sent twice. A separate program
// because it forks, which the thread checker does not follow.

#include "tests/backoffice/OutboxFixture.h"

#include <QProcess>

#include <gtest/gtest.h>

using namespace pellindrow;
using pellindrow::test::eventually;
using pellindrow::test::kBoundMs;
using pellindrow::test::OutboxFixture;

namespace {
// Runs the helper that makes one payout and reports it, then kills it outright.
void payoutThenKill(const QString& home, const QString& address, const std::function<void(QProcess&)>& beforeKill)
{
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QStringLiteral(PELLINDROW_OUTBOX_HELPER), {home, address});
    ASSERT_TRUE(helper.waitForStarted(kBoundMs));
    beforeKill(helper);
    helper.kill();  // SIGKILL
    ASSERT_TRUE(helper.waitForFinished(kBoundMs));
    EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
}

bool waitForLine(QProcess& p, const QByteArray& line)
{
    return eventually([&] {
        p.waitForReadyRead(50);
        return p.peek(1 << 16).contains(line);
    });
}
}  // namespace

TEST(OutboxKillTest, killedRightAfterAPayoutWhileBackOfficeDown_eTicketsArriveOnceAfterRestart)
{
    OutboxFixture f;
    f.app.reset();
    f.backOffice.down();
    payoutThenKill(f.home.path(), f.backOffice.address(),
                   [](QProcess& p) { ASSERT_TRUE(waitForLine(p, "payout returned")); });

    ASSERT_TRUE(f.backOffice.up());
    f.startApp();
    ASSERT_TRUE(eventually([&] { return f.settledWith(1); }));
    EXPECT_EQ(f.backOffice.requests(),
              QStringList({"/QEL/qel_eticketwin.php?bcode=5551234&device_id=11&etickets=35"}));
    EXPECT_EQ(f.status().unconfirmed, 0);
}

TEST(OutboxKillTest, killedWhileThePayoutIsOut_heldAsUnconfirmedNotSentAgain)
{
    OutboxFixture f;
    f.app.reset();
    f.backOffice.server()->setDelay(QStringLiteral("qel_eticketwin.php"), 3000);
    payoutThenKill(f.home.path(), f.backOffice.address(),
                   [&](QProcess&) { ASSERT_TRUE(f.backOffice.server()->waitForRequests(1)); });

    f.startApp();
    EXPECT_EQ(f.status().waiting, 0);
    EXPECT_EQ(f.status().unconfirmed, 1);
    EXPECT_TRUE(eventually([&] { return f.log.join('\n').contains("cut off in flight"); }))
        << f.log.join('\n').toStdString();
    // A later record goes out; the payout is still there only once.
    f.app->AddTrans(QStringLiteral("1001"), QStringLiteral("1.00"), QStringLiteral("1"));
    EXPECT_EQ(f.backOffice.requests().size(), 2);
    EXPECT_EQ(f.backOffice.requests().count("/QEL/qel_eticketwin.php?bcode=5551234&device_id=11&etickets=35"), 1);
}

