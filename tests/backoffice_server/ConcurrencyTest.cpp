// Many readers at once: concurrent debits and credits of one card never lose or double a
// cent, and never take a balance below zero.

#include "BackOfficeFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pellindrow::bo::test {
namespace {

// Sets eight threads of paid plays against four threads of e-ticket credits on one card and checks
// the totals exactly. The card holds 300 cents and 400 plays of one cent are tried, so 300 must be
// accepted and 100 refused in whatever order they arrive. Threads count replies in atomics, and
// the results are compared with the card and the ledger only after all threads are joined.
TEST(Concurrency, simultaneousPlaysAndCreditsOnOneCard_endExactlyRight)
{
    BackOffice office;
    office.store().addCard(Card{"RACE", 300, 0, false, true});  // 3.00: room for 300 one-cent plays
    office.store().setDevice("11", {{"price1_1", "0.01"}});

    constexpr int kPlayers = 8, kPlaysEach = 50;      // 400 attempts of 0.01
    constexpr int kCollectors = 4, kCreditsEach = 25;  // 100 credits of 1 e-ticket
    std::atomic<int> accepted{0}, refused{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPlayers; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPlaysEach; ++i) {
                const auto reply = office.readerGet(
                    "qel_addtrans.php", {{"bcode", "RACE"}, {"device_id", "11"}, {"points", "0.01"}, {"quantity", "1"}});
                // Status 1 is accepted and 0 is refused. Anything else counts as failed, so a
                // broken reply cannot pass for a refusal.
                const auto status = readerValue(reply.body, "<status>");
                (status == "1" ? accepted : status == "0" ? refused : failed)++;
            }
        });
    for (int t = 0; t < kCollectors; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCreditsEach; ++i)
                if (readerValue(office.readerGet("qel_eticketwin_confirmed.php",
                                                 {{"bcode", "RACE"}, {"device_id", "12"}, {"etickets", "1"}})
                                    .body,
                                "<status>") != "1")
                    failed++;
        });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failed, 0);
    EXPECT_EQ(accepted, 300);
    EXPECT_EQ(refused, 100);
    const Card card = office.store().card("RACE").value();
    EXPECT_EQ(card.balanceCents, 0);
    // Four collectors with 25 credits each give 100 e-tickets.
    EXPECT_EQ(card.etickets, kCollectors * kCreditsEach);

    // The ledger is counted separately from the replies: refusals must be recorded too, and both
    // views must agree.
    int acceptedRecords = 0, refusedRecords = 0;
    for (const auto& record : office.store().ledger())
        if (record.card == "RACE" && record.kind == "play")
            ++(record.outcome == "accepted" ? acceptedRecords : refusedRecords);
    EXPECT_EQ(acceptedRecords, 300);
    EXPECT_EQ(refusedRecords, 100);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

}  // namespace
}  // namespace pellindrow::bo::test
