// The reader's own HTTP client against the reference back office: with its device's
// secret set it is served; without one, or with another device's, it is refused.

#include "BackOfficeFixture.h"

#include "backoffice/HttpClient.h"

#include <gtest/gtest.h>

namespace pellindrow::bo::test {
namespace {

class ReaderProof : public ::testing::Test {
protected:
    ~ReaderProof() override { setRequestProofKey(std::nullopt); }

    HttpReply get(const Args& args)
    {
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(office.port()) +
                            QString::fromStdString(office.readerTarget("qel_getconfiguration.php", args));
        const auto reply = httpGet(url, 10);
        return {reply.errorCode == HttpOk ? 200 : 0, reply.body.toStdString()};
    }

    BackOffice office;
};

TEST_F(ReaderProof, signedReaderIsServedAndOthersAreNot)
{
    struct Case {
        const char* name;
        std::optional<RequestProofKey> key;
        const char* deviceId;  // what the reader reads; empty when refused
    };
    const Case cases[] = {
        {"ownSecret", RequestProofKey{"DEV-11", office.secretOf("DEV-11")}, "11"},
        {"noSecret", std::nullopt, ""},
        {"otherDevicesSecret", RequestProofKey{"DEV-11", office.secretOf("DEV-12")}, ""},
    };
    for (const auto& c : cases) {
        setRequestProofKey(c.key);
        const auto reply = get({{"code", "DEV-11"}});
        EXPECT_EQ(readerValue(reply.body, "<device_id>"), c.deviceId) << c.name << ": " << reply.body;
    }
}

TEST_F(ReaderProof, encodedValuesAreSignedAsSent)
{
    // A card read with stripe sentinels and spaces reaches the server percent-encoded;
    // the proof covers the target exactly as the reader wrote it.
    setRequestProofKey(RequestProofKey{"DEV-11", office.secretOf("DEV-11")});
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(office.port()) +
                        QString::fromStdString(office.readerTarget("qel_getbalance.php", {{"bcode", "A&B 1+2=3"}}));
    EXPECT_EQ(readerValue(httpGet(url, 10).body.toStdString(), "<balance>"), "7.00");
}

TEST_F(ReaderProof, recordIdTheReaderSends_isCoveredByItsProofAndAppliedOnce)
{
    // As the outbox sends a play, and resends it under the same id with a fresh proof.
    setRequestProofKey(RequestProofKey{"DEV-11", office.secretOf("DEV-11")});
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(office.port()) +
                        QString::fromStdString(office.readerTarget(
                            "qel_addtrans.php", {{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}}));
    const HttpHeaders recordId{{QString::fromLatin1(protocol::kRecordIdHeader),
                                QStringLiteral("7d444840-9dc0-11d1-b245-5ffdce74fad2")}};
    for (int send = 0; send < 2; ++send) {
        const auto reply = httpGet(url, 10, nullptr, {}, recordId);
        EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
        EXPECT_EQ(readerValue(reply.body.toStdString(), "<status>"), "1");
        EXPECT_TRUE(reply.idempotent);
    }
    EXPECT_EQ(office.balanceOf("1001"), 375);
}

}  // namespace
}  // namespace pellindrow::bo::test
