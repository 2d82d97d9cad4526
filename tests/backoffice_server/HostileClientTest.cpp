// Clients that are not well-behaved readers: forged, replayed and re-addressed requests,
// staff cards used beyond their rights, header requests, bad text, and connections that
// idle, trickle or send far more than a reader ever does. Each case repeats an attack
// that once worked against the back office.

#include "BackOfficeFixture.h"
#include "BuiltServer.h"

#include "backoffice_server/Cli.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace pellindrow::bo::test {
namespace {

// A play of 1.25 on card 1001 at device 11. replayedRequestRefusedAndRecordedOnce depends on the
// amount, and the forgery queryChangedAfterSigning searches the built target for "bcode=1001", so
// changing a value here means changing those cases too.
const Args kPlay{{"bcode", "1001"}, {"device_id", "11"}, {"points", "1.25"}, {"quantity", "1"}};

// What a refused request must leave behind: nothing at all.
class Untouched {
public:
    // Takes its baseline at construction, so build it after all set-up that writes to the store
    // and before the request under test. It keeps a reference to the office and must not outlive
    // it.
    explicit Untouched(BackOffice& office)
        : office_(office), snapshot_(office.snapshot()), lastId_(office.store().lastLedgerId())
    {
    }
    // The ledger id and the snapshot are compared with the baseline, but the list of refusals must
    // be empty outright. This therefore suits only an office that had counted no refusal before
    // the test began.
    void check(const std::string& context)
    {
        EXPECT_EQ(office_.snapshot(), snapshot_) << context;
        EXPECT_EQ(office_.store().lastLedgerId(), lastId_) << context;
        EXPECT_TRUE(office_.store().refusals().empty()) << context;
    }

private:
    BackOffice& office_;
    std::string snapshot_;
    std::int64_t lastId_;
};

// ---- device proof ----------------------------------------------------------------------

struct ForgeryCase {
    // Also becomes the suffix of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Turns the headers and target of a valid play into the forgery.
    std::function<void(BackOffice&, std::string& target, httplib::Headers&)> forge;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const ForgeryCase& c, std::ostream* os) { *os << c.name; }

// httplib::Headers is a multimap: emplace alone would leave the old value beside the new one, and
// the server might read either. Erasing first makes the new value the only one.
void replaceHeader(httplib::Headers& headers, const std::string& name, const std::string& value)
{
    headers.erase(name);
    headers.emplace(name, value);
}

const char* const kSignedId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Device 11's proof for `method` `target` with this nonce, covering `recordId`.
httplib::Headers signedAs(BackOffice& office, const std::string& method, const std::string& target,
                          const std::string& nonce, const std::string& recordId)
{
    // The record id goes into the proof only; no header carrying it is added here.
    // recordIdDroppedAfterSigning relies on that, and a test that wants the id on the wire adds
    // kRecordIdHeader itself.
    httplib::Headers headers;
    for (const auto& [name, value] :
         requestProofHeaders(office.secretOf("DEV-11"), "DEV-11", method, target, unixNow(), nonce, recordId))
        headers.emplace(name, value);
    return headers;
}

class Forgeries : public ::testing::TestWithParam<ForgeryCase> {};

// Each case starts from a request that would be accepted and alters it, so the refusal can be put
// down to that one alteration. Every case gets its own office, so no nonce or ledger record
// carries over from one to the next.
TEST_P(Forgeries, refusedWith403AndNothingRecorded)
{
    BackOffice office;
    Untouched untouched(office);
    std::string target = office.readerTarget("qel_addtrans.php", kPlay);
    // Signed before forge runs. A forgery that edits only the target therefore leaves a proof made
    // for the old one.
    auto headers = office.proofHeaders(target);
    GetParam().forge(office, target, headers);
    const auto reply = office.rawGet(target, headers);
    // A refusal has to show twice: in the HTTP status and as "0" in the body's <status> element,
    // which is the value the other tests read to tell accepted from refused.
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
    untouched.check(GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceProof, Forgeries,
    ::testing::Values(
        ForgeryCase{"noProofAtAll", [](BackOffice&, std::string&, httplib::Headers& h) { h.clear(); }},
        ForgeryCase{"wrongSecret",
                    [](BackOffice&, std::string& target, httplib::Headers& h) {
                        // The valid headers must go first, because the emplace calls below add to
                        // a multimap and would otherwise leave the right proof in the request.
                        h.clear();
                        for (const auto& [name, value] : requestProofHeaders("guessed", "DEV-11", "GET", target,
                                                                             unixNow(), newProofNonce()))
                            h.emplace(name, value);
                    }},
        ForgeryCase{"otherDevicesProofForDevice11",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // This proof is right in itself, for DEV-12, while the query still says
                        // device_id=11. What is tested is that the signer must be the device the
                        // record is for.
                        h = office.proofHeaders(target, "DEV-12");
                    }},
        ForgeryCase{"queryChangedAfterSigning",
                    [](BackOffice&, std::string& target, httplib::Headers&) {
                        // Both strings are 10 characters long, so the target keeps its length and
                        // differs in one digit, while the headers still carry the proof for card
                        // 1001.
                        target.replace(target.find("bcode=1001"), 10, "bcode=1002");
                    }},
        ForgeryCase{"stampTwoMinutesOld",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // The old stamp is itself covered by a correct proof, so nothing but its
                        // age can cause the refusal. The next case does the same for a stamp in
                        // the future.
                        h = office.proofHeaders(target, {}, unixNow() - 120);
                    }},
        ForgeryCase{"stampTwoMinutesAhead",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        h = office.proofHeaders(target, {}, unixNow() + 120);
                    }},
        ForgeryCase{"stampNotANumber",
                    [](BackOffice&, std::string&, httplib::Headers& h) {
                        replaceHeader(h, protocol::kProofTimeHeader, "soon");
                    }},
        ForgeryCase{"proofTruncated",
                    [](BackOffice&, std::string&, httplib::Headers& h) {
                        // A proof is 64 hex digits, as the table in readerSignsTheWireFormat
                        // shows, and this keeps the first 32. Every digit sent is right, so a
                        // comparison that stopped at the shorter length would let it pass.
                        const auto proof = h.find(protocol::kProofHeader)->second;
                        replaceHeader(h, protocol::kProofHeader, proof.substr(0, 32));
                    }},
        ForgeryCase{"proofForHeadUsedWithGet",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // Everything matches the request except the method, which shows that the
                        // method is part of the signed message.
                        h = signedAs(office, "HEAD", target, newProofNonce(), {});
                    }},
        // A record's id is part of what is signed: it cannot be dropped (a replay would
        // then be a new record) or swapped for another.
        ForgeryCase{"recordIdDroppedAfterSigning",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // The proof covers kSignedId, but the request carries no record id header,
                        // so the server checks it against a message without an id.
                        h = signedAs(office, "GET", target, newProofNonce(), kSignedId);
                    }},
        ForgeryCase{"recordIdSwappedAfterSigning",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // No record id header is there yet after signedAs, so adding one is enough
                        // to make the sent id differ from the signed one.
                        h = signedAs(office, "GET", target, newProofNonce(), kSignedId);
                        h.emplace(protocol::kRecordIdHeader, "00000000-0000-4000-8000-000000000099");
                    }},
        // Without the version header a proof is checked as an older reader's: a current
        // proof does not pass as one.
        ForgeryCase{"versionHeaderDropped",
                    [](BackOffice&, std::string&, httplib::Headers& h) { h.erase(protocol::kProofVersionHeader); }},
        ForgeryCase{"unknownVersion",
                    [](BackOffice&, std::string&, httplib::Headers& h) {
                        // The proof is still the one made for the current version. An unknown
                        // number must be refused and not treated as the nearest known version.
                        replaceHeader(h, protocol::kProofVersionHeader, "3");
                    }},
        // One form of nonce, signed correctly in every other form: refused all the same.
        ForgeryCase{"nonceInCapitals",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // These are 32 valid hex digits and the signature over them is right, so
                        // only the letter case is at fault. If both cases were accepted, one nonce
                        // would have several spellings, and a replay guard that compares text
                        // would take each for a new one.
                        h = signedAs(office, "GET", target, "0123456789ABCDEF0123456789ABCDEF", {});
                    }},
        ForgeryCase{"nonceOf31Digits",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // newProofNonce gives 32 digits; dropping the first leaves 31. The next
                        // case appends one to make 33, so the two together pin the length from
                        // both sides.
                        h = signedAs(office, "GET", target, newProofNonce().substr(1), {});
                    }},
        ForgeryCase{"nonceOf33Digits",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        h = signedAs(office, "GET", target, newProofNonce() + "0", {});
                    }},
        ForgeryCase{"nonceNotHex",
                    [](BackOffice& office, std::string& target, httplib::Headers& h) {
                        // The right length with a letter just past the hex range, so a check of
                        // the length alone would not catch it.
                        h = signedAs(office, "GET", target, std::string(32, 'g'), {});
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceProof, readerSignsTheWireFormat)
{
    // Proofs worked out apart from this code (Python's hmac over the messages as the
    // README spells them), so a change to either message fails here, not in the field.
    struct Case {
        int version;
        const char* secret;
        const char* code;
        const char* target;
        const char* recordId;
        const char* proof;
    };
    // The second row has a newline in the secret, characters in the device code that URL encoding
    // would change, and percent escapes in the target. The last two rows differ only in the record
    // id and give different proofs, which shows that version 2 covers it.
    for (const auto& c : {Case{1, "s", "DEV-11", "/QEL/a.php?x=1", "",
                               "9b4efe529337ec83ea34372fdfb2549e902e076dd5178ad8edf15984d3ab7b35"},
                          Case{1, "k\n", "A&B 1+2=3", "/QEL/b.php?bcode=%3B1%3F", "",
                               "79a5030e6ae99d6b69650ec95a4d4966bfb28da471fb7a386fc63adc93289fa4"},
                          Case{2, "s", "DEV-11", "/QEL/a.php?x=1", "",
                               "26e615e384cd60fb6b85f859c17bcc54102beb29f96ce3444ba33d34fe79e9c7"},
                          Case{2, "s", "DEV-11", "/QEL/a.php?x=1", "7d444840-9dc0-11d1-b245-5ffdce74fad2",
                               "03b176a660e72319574d5880acad4e8d3c8286e62dd3a3ab9908de39dff51aa7"}}) {
        // The time and nonce are fixed so that the result can be compared with a constant. "00ff"
        // is not a nonce the server would accept, as the forgeries of 31 and 33 digits show;
        // proofOf only computes and does not judge the form.
        EXPECT_EQ(protocol::proofOf(c.secret, c.version, {c.code, "GET", c.target, 1700000000, "00ff", c.recordId}),
                  c.proof)
            << c.version << " " << c.target << " " << c.recordId;
        // requestProof takes no version and signs with the current one, so it can be compared only
        // with rows of that version.
        if (c.version == protocol::kProofVersion)
            EXPECT_EQ(requestProof(c.secret, c.code, "GET", c.target, 1700000000, "00ff", c.recordId), c.proof);
    }
    // The signed target has to equal what stands in the request line. A fragment is never sent to
    // a server, and a URL without a path is requested as "/", so both must be settled before
    // signing.
    EXPECT_EQ(requestTarget("http://127.0.0.1:8080/QEL/a.php?x=1#frag"), "/QEL/a.php?x=1");
    EXPECT_EQ(requestTarget("http://host"), "/");
}

TEST(DeviceProof, replayedRequestRefusedAndRecordedOnce)
{
    BackOffice office;
    const std::string target = office.readerTarget("qel_addtrans.php", kPlay);
    // Kept and sent twice unchanged, with the same stamp and nonce. Asking the fixture for headers
    // again would make a new proof and not a replay.
    const auto headers = office.proofHeaders(target);
    EXPECT_EQ(readerValue(office.rawGet(target, headers).body, "<status>"), "1");
    const auto lastId = office.store().lastLedgerId();
    const auto replay = office.rawGet(target, headers);
    EXPECT_EQ(replay.status, 403);
    EXPECT_EQ(office.store().lastLedgerId(), lastId);
    // The card starts with 5.00, or 500 in the unit used here, and the play costs 1.25: 500 - 125
    // = 375. Had the replay been recorded as well, the balance would be 250.
    EXPECT_EQ(office.balanceOf("1001"), 375);
}

TEST(DeviceProof, replayGuardForgetsOnlyWhatNoLaterCheckLetsPass)
{
    using V = ReplayGuard::Verdict;
    // The key joins device and nonce, so the same nonce from another device is a different key:
    // "DEV-12/a" is First although "DEV-11/a" has been seen.
    struct Step {
        const char* key;
        std::int64_t stamp, now;
        V verdict;
    };
    // One guard, in order. The clock readings come from threads that read the clock at
    // different moments, so they may go back: a request that read 1030 may ask after one
    // that read 1031 has made the guard forget what was stamped 1000.
    const Step steps[] = {
        {"DEV-11/a", 1000, 1000, V::First},
        {"DEV-11/a", 1000, 1010, V::Again},
        {"DEV-12/a", 1000, 1010, V::First},
        {"DEV-11/a", 1000, 1030, V::Again},    // a stamp of 1000 still passes at 1030
        {"DEV-11/b", 1001, 1031, V::First},    // this reading forgets what was stamped 1000
        {"DEV-11/a", 1000, 1030, V::Expired},  // the older reading must not let it in again
        {"DEV-11/c", 1000, 1029, V::Expired},
        {"DEV-11/b", 1001, 1031, V::Again},
        {"DEV-11/d", 1062, 1031, V::Expired},  // too far ahead of the caller's clock
        {"DEV-11/e", 1061, 1031, V::First},
    };
    // The window is 30 seconds both ways. At 1031 a stamp of 1061 is exactly 30 ahead and passes,
    // while 1062 is 31 ahead and does not. On the old side, 1000 still passes at 1030, but a
    // reading of 1031 moves the oldest stamp let through to 1001.
    ReplayGuard guard(30);
    // The steps share one guard and cannot be reordered. "DEV-11/c", stamped 1000 and asked at
    // 1029, is new and only 29 seconds old by its own clock, yet gets Expired because the earlier
    // reading of 1031 has already dropped what was known about stamps of 1000.
    for (const auto& step : steps)
        EXPECT_EQ(guard.check(step.key, step.stamp, step.now), step.verdict)
            << step.key << " stamped " << step.stamp << " at " << step.now;
}

TEST(DeviceProof, lookUpsNeedAProofToo)
{
    // Staff card numbers could otherwise be guessed through the look-up.
    BackOffice office;
    // An empty header set sends no proof at all, whereas rawGet without that argument sends one of
    // the fixture's own, as the last check of this test shows.
    const auto reply = office.rawGet("/QEL/qel_staffcardlookup.php?bcode=12345678", {});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(readerValue(reply.body, "<staffid>"), "");
    // The same look-up with a proof finds the card. This shows that the blank <staffid> above came
    // from the refusal and not from a card number that does not exist.
    EXPECT_EQ(readerValue(office.rawGet("/QEL/qel_staffcardlookup.php?bcode=12345678").body, "<staffid>"), "S-ADMIN");
}

TEST(DeviceProof, configurationOnlyForTheDeviceThatAsks)
{
    BackOffice office;
    const std::string target = office.readerTarget("qel_getconfiguration.php", {{"code", "DEV-12"}});
    // The proof is valid for DEV-11 and covers this very target, but the query asks for DEV-12.
    // Here the device is named by `code`, not by device_id, and the match must hold for that
    // parameter too.
    const auto asOther = office.rawGet(target, office.proofHeaders(target, "DEV-11"));
    EXPECT_EQ(asOther.status, 403);
    EXPECT_EQ(readerValue(asOther.body, "<device_id>"), "");
    EXPECT_EQ(readerValue(office.rawGet(target).body, "<device_id>"), "12");
}

TEST(DeviceProof, rotatedSecretRetiresTheOldOne)
{
    BackOffice office;
    const std::string target = office.readerTarget("qel_getbalance.php", {{"bcode", "1001"}});
    // Must be read before the rotation, since afterwards secretOf would no longer give the secret
    // this test wants to see refused.
    const std::string old = office.secretOf("DEV-11");
    office.store().rotateDeviceSecret("DEV-11");
    httplib::Headers headers;
    // Signed after the rotation with a new stamp and nonce, so neither age nor replay can explain
    // the 403; only the retired secret can.
    for (const auto& [name, value] : requestProofHeaders(old, "DEV-11", "GET", target, unixNow(), newProofNonce()))
        headers.emplace(name, value);
    EXPECT_EQ(office.rawGet(target, headers).status, 403);
}

TEST(DeviceProof, replayAfterARestart_refusedAndNothingRecorded)
{
    BackOffice office;
    const std::string target =
        office.readerTarget("qel_eticketwin_confirmed.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", "500"}});
    const auto headers = office.proofHeaders(target);
    ASSERT_EQ(readerValue(office.rawGet(target, headers).body, "<status>"), "1");
    const auto lastId = office.store().lastLedgerId();
    // The same file (or database) opened again by a server that starts afresh, while
    // the captured request's stamp is still inside its window.
    Store restarted(office.dbPath());
    // A new server has no memory of the nonces the first one saw, so it can recognise the replay
    // only by what the database holds. The first server stays up meanwhile, with its own store on
    // the same database.
    HttpServer again(restarted, {});
    // Port 0 lets the system pick a free one; start returns the port actually bound.
    const int port = again.start("127.0.0.1", 0);
    const auto replay = getFrom(port, target, headers);
    EXPECT_EQ(replay.status, 403) << replay.body;
    EXPECT_EQ(readerValue(replay.body, "<error>"), "device proof already used, nothing was recorded");
    // The card starts with 10 e-tickets, and the one accepted credit of 500 makes 510. A replay
    // that got through would show as 1010.
    EXPECT_EQ(restarted.card("1001")->etickets, 510);
    EXPECT_EQ(restarted.lastLedgerId(), lastId);
}

// ---- look-ups' nonces across a stop (SQLite keeps them in a log beside the file) -------------

// How a store's life ends, and what its files then hold.
enum class Stop {
    Clean,           // the store closed
    Killed,          // the process ended at once: the files as they are
    PowerCutKept,    // another boot, but every line written had reached the disk
    PowerCutLost,    // another boot, and the nonces written since the log began are gone
};

struct StopCase {
    const char* name;
    Stop stop;
    std::int64_t stampAhead;   // the look-up's stamp against the clock when it was taken
    std::int64_t restartAfter; // seconds from that look-up to the next start
    // A look-up signed at the restart's own second is taken (no power cut, or the
    // edge has passed).
    bool freshTakenAtOnce;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class NoncesAcrossAStop : public ::testing::TestWithParam<StopCase> {};

// The files of `dir` as a process killed now leaves them, in `to`.
void copyFiles(const std::filesystem::path& dir, const std::filesystem::path& to)
{
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename().string().find(".lock") == std::string::npos)
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
}

// What a power cut may leave of the nonce log: every line after the life's first line lost.
void loseLinesAfterTheLifeBegan(const std::filesystem::path& log)
{
    std::ifstream in(log);
    std::string kept, line;
    while (std::getline(in, line)) {
        kept += line + "\n";
        if (line.starts_with("L "))
            break;
    }
    in.close();
    std::ofstream(log, std::ios::trunc) << kept;
}

TEST_P(NoncesAcrossAStop, aReplayIsRefusedAfterTheRestart)
{
    if (onPostgres())
        GTEST_SKIP() << "PostgreSQL keeps every nonce in its table; the log is the SQLite store's";
    const StopCase& c = GetParam();
    TempDir dir, after;
    std::int64_t now = 1'800'000'000;
    auto optionsFor = [&](const char* boot) {
        Store::Options options;
        options.clock = [&] { return now; };
        options.bootId = boot;
        return options;
    };
    auto proof = [&](const std::string& nonce, std::int64_t stamp) {
        RequestContext from;
        from.proofKey = "DEV-11/" + nonce;
        from.proofStamp = stamp;
        from.forgetProofsBefore = now - 90;
        return from;
    };
    const std::string path = (dir.path() / "backoffice.db").string();
    auto first = std::make_unique<Store>(path, optionsFor("boot-a"));
    first->importSeed(parseSeedText(kSeed));
    // An earlier look-up begins the log; the one replayed below is taken after it.
    ASSERT_TRUE(first->card("1001", proof(std::string(32, '1'), now)));
    const RequestContext taken = proof(std::string(32, 'a'), now + c.stampAhead);
    ASSERT_TRUE(first->card("1001", taken));
    ASSERT_THROW(first->card("1001", taken), ProofAlreadyUsed);

    std::string restartPath = path;
    const char* boot = "boot-b";
    if (c.stop == Stop::Clean) {
        first.reset();
    } else {
        copyFiles(dir.path(), after.path());
        restartPath = (after.path() / "backoffice.db").string();
        if (c.stop == Stop::Killed)
            boot = "boot-a";
        if (c.stop == Stop::PowerCutLost)
            loseLinesAfterTheLifeBegan(NonceLog::currentFile(restartPath));
    }
    now += c.restartAfter;
    auto restarted = std::make_unique<Store>(restartPath, optionsFor(boot));
    EXPECT_THROW(restarted->card("1001", taken), ProofAlreadyUsed) << "the replay was taken";
    if (c.freshTakenAtOnce) {
        EXPECT_TRUE(restarted->card("1001", proof(std::string(32, 'b'), now)));
    } else {
        EXPECT_THROW(restarted->card("1001", proof(std::string(32, 'b'), now)), ProofAlreadyUsed);
        // The reader's next request, signed once the edge has passed, is served.
        now += NonceLog::kAheadSeconds + 1;
        EXPECT_TRUE(restarted->card("1001", proof(std::string(32, 'c'), now)));
    }
    // And the start after that one's clean stop, in yet another boot, refuses the replay
    // too: what the restart read back it wrote again.
    restarted.reset();
    {
        Store again(restartPath, optionsFor("boot-c"));
        EXPECT_THROW(again.card("1001", taken), ProofAlreadyUsed);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DeviceProof, NoncesAcrossAStop,
    ::testing::Values(StopCase{"cleanStop", Stop::Clean, 0, 5, true},
                      StopCase{"processKilled", Stop::Killed, 0, 1, true},
                      StopCase{"powerCutKeptEveryLine", Stop::PowerCutKept, 0, 1, false},
                      StopCase{"powerCutLostTheLastLines", Stop::PowerCutLost, 0, 1, false},
                      StopCase{"powerCutLostALineStampedAhead", Stop::PowerCutLost, NonceLog::kAheadSeconds, 0, false},
                      // Stamped further ahead than the log takes: kept in the synced file,
                      // and read back at start, past the edge.
                      StopCase{"powerCutLostTheLogOfAStampFarAhead", Stop::PowerCutLost, 20, 1, false},
                      StopCase{"cleanStopAfterAStampFarAhead_nowWithinTheLogsReach", Stop::Clean, 20, 19, true},
                      StopCase{"stampedBehindTheClock", Stop::PowerCutLost, -25, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The log is begun afresh now and then, and the file before dropped: what is dropped
// can no longer pass, and what can still pass is read back after a restart.
TEST(DeviceProof, theNonceLogStaysSmallAndKeepsWhatCanStillPass)
{
    if (onPostgres())
        GTEST_SKIP() << "PostgreSQL keeps every nonce in its table; the log is the SQLite store's";
    TempDir dir;
    std::int64_t now = 1'800'000'000;
    Store::Options options;
    options.clock = [&] { return now; };
    options.bootId = "boot-a";
    const std::string path = (dir.path() / "backoffice.db").string();
    auto lookUp = [&](Store& store, int i, std::int64_t stamp) {
        RequestContext from;
        char nonce[33];
        std::snprintf(nonce, sizeof nonce, "%032x", i);
        from.proofKey = std::string("DEV-11/") + nonce;
        from.proofStamp = stamp;
        from.forgetProofsBefore = now - 90;
        return store.card("1001", from).has_value();
    };
    constexpr int kSeconds = 600;
    std::vector<std::int64_t> stamps;
    {
        Store store(path, options);
        store.importSeed(parseSeedText(kSeed));
        for (int i = 0; i < kSeconds; ++i, ++now) {
            // Stamps up to 30 s behind the clock and up to the log's limit ahead.
            stamps.push_back(now - 30 + (i * 7) % (31 + NonceLog::kAheadSeconds));
            ASSERT_TRUE(lookUp(store, i, stamps.back())) << i;
        }
    }
    std::int64_t lines = 0;
    for (const auto& file : {NonceLog::currentFile(path), NonceLog::previousFile(path)}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            ++lines;
    }
    EXPECT_LT(lines, kSeconds / 2) << "the log keeps nonces that can no longer pass";
    options.bootId = "boot-b";
    Store restarted(path, options);
    int refused = 0, inWindow = 0;
    for (int i = 0; i < kSeconds; ++i) {
        if (stamps[static_cast<std::size_t>(i)] < now - 30)
            continue;
        ++inWindow;
        try {
            lookUp(restarted, i, stamps[static_cast<std::size_t>(i)]);
        } catch (const ProofAlreadyUsed&) {
            ++refused;
        }
    }
    EXPECT_GT(inWindow, 10);
    EXPECT_EQ(refused, inWindow);
}

// A second server on one SQLite file is told so, and still refuses its own replays,
// before and after a restart, through the synced file.
TEST(DeviceProof, aSecondServerOnTheFile_isToldAndKeepsItsNoncesInTheFile)
{
    if (onPostgres())
        GTEST_SKIP() << "servers share a PostgreSQL database by design";
    TempDir dir;
    const std::string path = (dir.path() / "backoffice.db").string();
    Store first(path);
    first.importSeed(parseSeedText(kSeed));
    EXPECT_TRUE(first.prepareForReaders(4));
    auto second = std::make_unique<Store>(path);
    EXPECT_FALSE(second->prepareForReaders(4));
    RequestContext from;
    from.proofKey = "DEV-11/" + std::string(32, 'd');
    from.proofStamp = unixNow();
    from.forgetProofsBefore = unixNow() - 90;
    ASSERT_TRUE(second->card("1001", from));
    EXPECT_THROW(second->card("1001", from), ProofAlreadyUsed);
    second.reset();
    EXPECT_THROW(Store(path).card("1001", from), ProofAlreadyUsed);
}

TEST(DeviceProof, olderReadersProofIsAcceptedAndSaidSoInTheLedger)
{
    // A reader from before the record id was signed sends no version header and signs
    // version 1; it is told apart by that and still served.
    BackOffice office;
    const std::string target = office.readerTarget("qel_addtrans.php", kPlay);
    const auto stamp = unixNow();
    const auto nonce = newProofNonce();
    // Written out by hand because signedAs and proofHeaders sign as a current reader. The record
    // id is sent as a header, but the version 1 proof is computed with an empty one, and that is
    // the situation the ledger note describes.
    const httplib::Headers older{
        {protocol::kProofDeviceHeader, "DEV-11"},
        {protocol::kProofTimeHeader, std::to_string(stamp)},
        {protocol::kProofNonceHeader, nonce},
        {protocol::kRecordIdHeader, kSignedId},
        {protocol::kProofHeader,
         protocol::proofOf(office.secretOf("DEV-11"), 1, {"DEV-11", "GET", target, stamp, nonce, {}})}};
    const auto reply = office.rawGet(target, older);
    EXPECT_EQ(readerValue(reply.body, "<status>"), "1") << reply.body;
    EXPECT_EQ(office.store().ledger().back().note, "older reader: its proof does not cover the record id");
    // A current reader's record says nothing of the kind.
    ASSERT_EQ(readerValue(office.readerGet("qel_addtrans.php", kPlay).body, "<status>"), "1");
    EXPECT_EQ(office.store().ledger().back().note, "");
}

struct LegacyCase {
    const char* name;
    std::string target;
    // Headers to send: none, the right proof, or a proof that does not hold.
    enum { None, Right, Wrong, OtherDevice } proof;
    // When false, the test expects a 403 and an unchanged store, and `note` is not looked at.
    bool accepted;
    // A null pointer means the ledger is not examined, as for a look-up. An empty string is a real
    // expectation: the last record must carry no note.
    const char* note;
};

void PrintTo(const LegacyCase& c, std::ostream* os) { *os << c.name; }

class LegacyReaders : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyReaders, passOnlyWhereNoDeviceSecretIsInvolved)
{
    HttpServer::Options options;
    options.legacyReaders = true;
    BackOffice office({}, options);
    // Added before the baselines below are taken; otherwise the new device would itself count as a
    // change in the snapshot. The note on DEV-13 having no secret is what separates the two halves
    // of the case table.
    office.store().addDevice({{"device_id", "13"}, {"code", "DEV-13"}});  // an older reader: no secret
    const auto& c = GetParam();
    const auto lastId = office.store().lastLedgerId();
    const std::string before = office.snapshot();
    // Stays empty for LegacyCase::None, so such a request goes out without any proof header.
    httplib::Headers headers;
    if (c.proof == LegacyCase::Right)
        headers = office.proofHeaders(c.target);
    else if (c.proof == LegacyCase::Wrong)
        headers = signedHeaders("guessed", "DEV-11", c.target, unixNow(), newProofNonce());
    else if (c.proof == LegacyCase::OtherDevice)
        headers = office.proofHeaders(c.target, "DEV-12");
    const auto reply = office.rawGet(c.target, headers);
    if (!c.accepted) {
        EXPECT_EQ(reply.status, 403) << reply.body;
        EXPECT_EQ(office.store().lastLedgerId(), lastId);
        EXPECT_EQ(office.snapshot(), before);
        return;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Only "0" stands for a refusal. The accepted cases include a balance look-up as well as
    // plays, so the test does not insist on "1".
    EXPECT_NE(readerValue(reply.body, "<status>"), "0") << reply.body;
    if (c.note) {
        const auto record = office.store().ledger().back();
        EXPECT_EQ(record.note, c.note);
        EXPECT_EQ(record.client, "127.0.0.1");
    }
}

// Spelled out in full because the case table is built without a BackOffice, and readerTarget needs
// one.
const std::string kPlayOn11 = "/QEL/qel_addtrans.php?bcode=1001&device_id=11&points=1.25&quantity=1";
const std::string kPlayOn13 = "/QEL/qel_addtrans.php?bcode=1001&device_id=13&points=1.00&quantity=1";

// The option excuses a request from a proof only where the device has no secret or no device is
// named. Device 11 has a secret, so its unsigned play, credit, switch and configuration are
// refused. For device 13 an unsigned play passes, yet one with a wrong proof does not: a proof
// that is sent has to hold.
INSTANTIATE_TEST_SUITE_P(
    DeviceProof, LegacyReaders,
    ::testing::Values(
        LegacyCase{"unsignedPlayOnADeviceWithASecret", kPlayOn11, LegacyCase::None, false, nullptr},
        LegacyCase{"wrongProof", kPlayOn11, LegacyCase::Wrong, false, nullptr},
        LegacyCase{"anotherDevicesProof", kPlayOn11, LegacyCase::OtherDevice, false, nullptr},
        LegacyCase{"unsignedETicketCredit",
                   "/QEL/qel_eticketwin_confirmed.php?bcode=1001&device_id=11&etickets=5000", LegacyCase::None, false,
                   nullptr},
        LegacyCase{"unsignedFreePlaySwitch",
                   "/QEL/qel_staffcardaction.php?staffcardnum=12345678&device_id=11&function=2&nofreeplays=0"
                   "&location_id=7",
                   LegacyCase::None, false, nullptr},
        LegacyCase{"unsignedConfigurationOfADeviceWithASecret", "/QEL/qel_getconfiguration.php?code=DEV-11",
                   LegacyCase::None, false, nullptr},
        LegacyCase{"wrongProofOnADeviceWithoutSecret", kPlayOn13, LegacyCase::Wrong, false, nullptr},
        LegacyCase{"signedPlay", kPlayOn11, LegacyCase::Right, true, ""},
        LegacyCase{"unsignedPlayOnADeviceWithoutSecret", kPlayOn13, LegacyCase::None, true,
                   "legacy reader: no device proof checked"},
        LegacyCase{"unsignedBalanceLookUp", "/QEL/qel_getbalance.php?bcode=1001", LegacyCase::None, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyReadersOption, recordWrittenWithoutAProofSaysSo)
{
    HttpServer::Options options;
    options.legacyReaders = true;
    BackOffice office({}, options);
    office.store().addDevice({{"device_id", "13"}, {"code", "DEV-13"}});
    const auto reply = office.rawGet(kPlayOn13, {});
    EXPECT_EQ(readerValue(reply.body, "<status>"), "1");
    const auto record = office.store().ledger().back();
    EXPECT_EQ(record.kind, "play");
    // The text form must carry both the client's address and the note, because for such a record
    // no proof vouches for the device that sent it.
    EXPECT_NE(formatLedgerLine(record).find("client=127.0.0.1"), std::string::npos);
    EXPECT_NE(formatLedgerLine(record).find("note=\"legacy reader: no device proof checked\""), std::string::npos);
}

TEST(ReaderNetworks, onlyListedNetworksReachTheScripts)
{
    struct Case {
        std::vector<std::string> networks;
        int status;
    };
    // The test's client comes from 127.0.0.1. The first list covers no such address, the second
    // matches with its second entry, so one match anywhere is enough, and the third shows that an
    // address without a prefix length stands for that single host.
    for (const auto& c : {Case{{"10.0.0.0/8", "fd00::/8"}, 403}, Case{{"10.0.0.0/8", "127.0.0.0/8"}, 200},
                          Case{{"127.0.0.1"}, 200}}) {
        HttpServer::Options options;
        options.readerNetworks = c.networks;
        BackOffice office({}, options);
        // The look-up carries a valid proof, so a 403 here can come only from the client's
        // address.
        EXPECT_EQ(office.readerGet("qel_getbalance.php", {{"bcode", "1001"}}).status, c.status) << c.networks[0];
    }
    TempDir dir;
    Store store((dir.path() / "db").string());
    HttpServer::Options bad;
    // An IPv4 address has 32 bits, so a prefix of 33 cannot be read. The constructor throws, so a
    // mistyped list stops the server from being set up instead of being passed over.
    bad.readerNetworks = {"10.0.0.0/33"};
    EXPECT_THROW(HttpServer(store, bad), std::invalid_argument);
}

TEST(ReaderNetworks, cidrMatching)
{
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    for (const auto& c : {Case{"192.168.1.0/24", "192.168.1.77", true}, Case{"192.168.1.0/24", "192.168.2.1", false},
                          Case{"10.0.0.0/9", "10.127.255.255", true}, Case{"10.0.0.0/9", "10.128.0.0", false},
                          Case{"0.0.0.0/0", "8.8.8.8", true}, Case{"127.0.0.0/8", "::ffff:127.0.0.1", true},
                          Case{"2001:db8::/32", "2001:db8:1::5", true}, Case{"2001:db8::/32", "2001:db9::1", false},
                          Case{"10.0.0.0/8", "not an address", false}, Case{"::1/128", "127.0.0.1", false}}) {
        const auto network = Network::parse(c.network);
        // Has to stop the test, because the next line dereferences the result, which is empty when
        // the text could not be parsed.
        ASSERT_TRUE(network) << c.network;
        EXPECT_EQ(network->contains(c.address), c.inside) << c.network << " " << c.address;
    }
    // In order: an empty prefix length, one that is no number, an address of three parts, a length
    // beyond IPv6's 128 bits, no text at all, and two prefix lengths.
    for (const char* bad : {"10.0.0.0/", "10.0.0.0/x", "10.0.0/8", "::/129", "", "10.0.0.0/8/8"})
        EXPECT_FALSE(Network::parse(bad)) << bad;
}

// ---- rights and limits -----------------------------------------------------------------

TEST(StaffRights, employeeCannotSwitchTheGameForEveryone)
{
    BackOffice office;
    for (const char* function : {"2", "25", "23", "24"}) {
        const auto reply = office.readerGet("qel_staffcardaction.php", {{"staffcardnum", "87654321"},
                                                                        {"device_id", "11"},
                                                                        {"function", function},
                                                                        {"nofreeplays", "0"},
                                                                        {"location_id", "7"}});
        // Unlike a failed proof, a refusal for lack of rights does reach the ledger, with its
        // reason. The request came from a genuine device with a known staff card, so there is
        // something to attribute the attempt to.
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0") << function;
        EXPECT_EQ(office.store().ledger().back().reason, "this function needs the administrator level");
    }
    // Read from the store and not from the reply, since a switch could take effect even though the
    // answer said "0".
    EXPECT_EQ(office.store().deviceById("11")->at("freeplay"), "0");
    EXPECT_EQ(office.store().deviceById("11")->at("outoforder"), "0");
    // Free coin-ups stay an employee's to grant.
    EXPECT_EQ(readerValue(office
                              .readerGet("qel_staffcardaction.php", {{"staffcardnum", "87654321"},
                                                                     {"device_id", "11"},
                                                                     {"function", "1"},
                                                                     {"nofreeplays", "2"},
                                                                     {"location_id", "7"}})
                              .body,
                          "<status>"),
              "1");
}

TEST(StaffRights, courtesyPlaysOnlyFromStaffWithAccessHere)
{
    BackOffice office;
    auto courtesy = [&](const char* staffCard, const char* device) {
        return readerValue(office
                               .readerGet("qel_addcourtesy_trans.php", {{"bcode", "1001"},
                                                                        {"device_id", device},
                                                                        {"nofreeplays", "999999"},
                                                                        {"staffcardnum", staffCard}})
                               .body,
                           "<status>");
    };
    const auto lastId = office.store().lastLedgerId();
    EXPECT_EQ(courtesy("NOBODY", "11"), "0");
    EXPECT_EQ(office.store().lastLedgerId(), lastId);  // a stranger's card is only counted
    EXPECT_EQ(courtesy("12345678", "12"), "0");          // the administrator has access at 11 only
    // A known card that is refused leaves a ledger record with the reason, in contrast to the
    // unknown card above, for which the last ledger id stays where it was.
    EXPECT_EQ(office.store().ledger().back().reason, "staff card has no access at this device");
    EXPECT_EQ(courtesy("12345678", "11"), "1");
}

TEST(ETicketLimits, perRecordFromTheDeviceAndPerCardPerHour)
{
    Store::Options storeOptions;
    // The hourly limit per card is set above the device's limit of 100 per record, so each can be
    // reached without the other.
    storeOptions.cardETicketsPerHour = 150;
    BackOffice office(storeOptions);
    office.store().setDevice("11", {{"max_etickets", "100"}});
    auto credit = [&](const char* etickets) {
        return office.readerGet("qel_eticketwin_confirmed.php", {{"bcode", "1001"}, {"device_id", "11"}, {"etickets", etickets}});
    };
    // Refused by the per-record limit, and it must not count towards the hour. The credits of 100
    // and 50 then still fit, each landing exactly on a limit: 100 for one record, 150 for the
    // hour. One more ticket would make 151 and is refused.
    const auto tooMany = credit("9999999");
    EXPECT_EQ(readerValue(tooMany.body, "<status>"), "0");
    EXPECT_EQ(readerValue(tooMany.body, "<error>"), "more e-tickets than this device may credit at once");
    EXPECT_EQ(readerValue(credit("100").body, "<status>"), "1");
    EXPECT_EQ(readerValue(credit("50").body, "<status>"), "1");
    const auto overHour = credit("1");
    EXPECT_EQ(readerValue(overHour.body, "<error>"), "the card has reached its e-ticket limit for this hour");
    // 10 to begin with, plus 100 and 50. Neither of the two refused credits is in the sum.
    EXPECT_EQ(office.store().card("1001")->etickets, 160);
    EXPECT_TRUE(office.store().checkLedger().empty());
}

// ---- the HTTP side ---------------------------------------------------------------------

TEST(HttpSide, headRequestRunsNoScript)
{
    BackOffice office;
    Untouched untouched(office);
    const std::string target = office.readerTarget("qel_addtrans.php", kPlay);
    httplib::Client client("127.0.0.1", office.port());
    const auto reply = client.Head(target, office.proofHeaders(target));
    ASSERT_TRUE(reply);
    // The headers carry a proof made for GET, which would not hold for HEAD. The answer is 405 and
    // not 403, so the method is turned away before the proof is judged.
    EXPECT_EQ(reply->status, 405);
    untouched.check("HEAD");
}

TEST(HttpSide, repliesAreNeverCached)
{
    BackOffice office;
    const std::string target = office.readerTarget("qel_getbalance.php", {{"bcode", "1001"}});
    httplib::Client client("127.0.0.1", office.port());
    // One round with a proof and one without, so that the answer with data and the 403 are both
    // covered. A cached refusal would be as wrong to repeat as a cached balance.
    for (const auto& headers : {office.proofHeaders(target), httplib::Headers{}}) {
        const auto reply = client.Get(target, headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->get_header_value("Cache-Control"), "no-store") << reply->status;
    }
}

TEST(HttpSide, invalidUtf8RefusedAndNothingStored)
{
    BackOffice office;
    Untouched untouched(office);
    // In order: bytes that never occur in UTF-8, an overlong form of "/", a lone surrogate, and a
    // three-byte character cut off after two bytes behind valid digits. A decoder that checks only
    // lead bytes would let some of these through.
    for (const char* card : {"%FF%FE", "%C0%AF", "%ED%A0%80", "10%E2%82"}) {
        // Joined by hand so that the percent escapes reach the server exactly as written here.
        // rawGet signs the target, so the 400 is about the text and not about the proof.
        const std::string target = std::string("/QEL/qel_addcourtesy_trans.php?bcode=") + card +
                                   "&device_id=11&nofreeplays=1&staffcardnum=12345678";
        const auto reply = office.rawGet(target);
        EXPECT_EQ(reply.status, 400) << card;
        EXPECT_EQ(readerValue(reply.body, "<status>"), "0");
    }
    untouched.check("invalid UTF-8");
    // The counterpart: well-formed characters of two, three and four bytes must not be refused.
    EXPECT_TRUE(isUtf8("Ünïcødé € 𝄞"));
}

// ---- hostile connections -----------------------------------------------------------------

int connectTo(int port)
{
    // The caller owns the descriptor and closes it; -1 means no connection. SOCK_CLOEXEC keeps it
    // from being inherited by a program started while it is open, which would hold the connection
    // open after the test had closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Sends `total` bytes made of `head` and then `fill`, until the server stops taking them.
// Returns how many bytes it took.
std::size_t flood(int port, const std::string& head, char fill, std::size_t total)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return 0;
    std::size_t sent = 0;
    const std::string chunk(64 * 1024, fill);
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0)
        sent += head.size();
    // The loop condition keeps total - sent above zero, so the unsigned subtraction cannot wrap.
    // MSG_NOSIGNAL matters because the server is expected to close early: without it the write
    // would raise SIGPIPE and end the test program instead of returning an error.
    while (sent < total) {
        const auto n = ::send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return sent;
}

// Sends `request` and returns the status of the server's answer (0: none within 10 s).
int statusOf(int port, const std::string& request)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return 0;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    // The status line may arrive in pieces, so it reads on until the first line end. The 10
    // seconds apply to each wait, not to the whole answer.
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9: "HTTP/1.1 413 ..." gives
    // 413, atoi stopping at the blank. Any other beginning, or no answer, gives 0.
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

// The 516 connections of the idle and slow clients have both ends in this process, over a thousand
// descriptors, which is more than the common soft limit of 1024 allows.
void allowManyDescriptors()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        // An ordinary process may raise its soft limit only as far as the hard one, so the request
        // is capped there.
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Keeps `count` connections open to the server: idle ones send nothing; slow ones send
// one byte of a request head each `pace`. A connection the server closes is opened again.
class Attack {
public:
    Attack(int port, int count, bool slow, int paceMs) : port_(port)
    {
        // Started in the constructor's body, when every member is already initialised; run reads
        // stop_ and counts in reconnects_ from the new thread.
        thread_ = std::thread([this, count, slow, paceMs] { run(count, slow, paceMs); });
    }
    ~Attack()
    {
        // The flag must be set before the join, or the loop would never end. The thread notices it
        // after its current poll, so destruction can take about one pace.
        stop_ = true;
        thread_.join();
    }
    int reconnects() const { return reconnects_; }

private:
    void run(int count, bool slow, int paceMs)
    {
        std::vector<int> fds;
        for (int i = 0; i < count; ++i)
            fds.push_back(connectTo(port_));
        // Has no blank line at its end, so the request head is never complete. Sending wraps round
        // to the start after the last byte, and as "\r\n" is then followed by "GET", no blank line
        // arises there either.
        const std::string head = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n";
        std::vector<std::size_t> position(fds.size(), 0);
        while (!stop_) {
            std::vector<pollfd> polls;
            for (int fd : fds)
                polls.push_back({fd, POLLIN, 0});
            // Waits for the server to close (or answer) any of them, at most one pace.
            ::poll(polls.data(), polls.size(), paceMs);
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // Any event means the server has answered or hung up, so the slot gets a new
                // connection. A slot whose connect failed holds -1, which poll ignores, so it
                // reports nothing and is left alone.
                if (polls[i].revents) {
                    ::close(fds[i]);
                    fds[i] = connectTo(port_);
                    // The new connection has to begin with the first byte of the head, not in the
                    // middle of it.
                    position[i] = 0;
                    ++reconnects_;
                } else if (slow && fds[i] >= 0) {
                    ::send(fds[i], &head[position[i] % head.size()], 1, MSG_NOSIGNAL);
                    ++position[i];
                }
            }
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }

    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reconnects_{0};
    // Declared last, so the flag and the counter the thread uses exist before it.
    std::thread thread_;
};

TEST(HostileConnections, idleAndSlowClientsDoNotStopAReadersLookUps)
{
    allowManyDescriptors();
    BackOffice office;
    const std::string target = office.readerTarget("qel_getbalanceanddisableeticket.php", {{"bcode", "1001"}});
    // Both attacks are declared after the office and are therefore destroyed first, so their
    // threads have ended before the server goes away.
    Attack idle(office.port(), 500, false, 500);
    Attack slow(office.port(), 16, true, 1000);
    // The reader gives this look-up 3 seconds; every one must be answered within that,
    // for longer than the gate lets an unfinished request wait.
    httplib::Client reader("127.0.0.1", office.port());
    reader.set_connection_timeout(3);
    reader.set_read_timeout(3);
    int answered = 0;
    // Runs for at least 40 look-ups and then on until the idle connections have been reopened 500
    // times, as many as there are of them. Each round signs afresh, because a nonce is accepted
    // only once.
    for (int i = 0; i < 40 || idle.reconnects() < 500; ++i) {
        const auto reply = reader.Get(target, office.proofHeaders(target));
        ASSERT_TRUE(reply) << "look-up " << i << " got no answer";
        EXPECT_EQ(readerValue(reply->body, "<balance>"), "5.00");
        ++answered;
        // Ends the loop if the server never cuts idle connections off; the check on reconnects
        // below then fails, where otherwise the test would run for ever.
        if (i > 200000)  // the gate cuts idle connections off after 3 s; this is far beyond
            break;
    }
    // The idle connections were cut off and came back: the attack was there throughout.
    EXPECT_GE(idle.reconnects(), 500);
    EXPECT_GE(answered, 40);
}

TEST(HostileConnections, hugeBodiesAndHeadsAreRefusedUnread)
{
    TempDir dir;
    const std::string db = (dir.path() / "backoffice.db").string();
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before the import reads it.
    std::ofstream(dir.path() / "seed.json") << kSeed;
    std::ostringstream out, err;
    ASSERT_EQ(runCli({"admin", "--db", db, "import", (dir.path() / "seed.json").string()}, out, err), 0);
    // A process of its own, so that its peak memory can be measured without the test's own
    // buffers. It listens on port 0 and its first line tells which address it got.
    BuiltServer server({"serve", "--db", db, "--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    const auto [host, port] = parseListenAddress(server.firstLine());

    // 400 MiB is 419430400 bytes, the length the 413 check below announces as well. Holding even a
    // fraction of it would break the memory limit at the end.
    constexpr std::size_t kBody = 400u * 1024 * 1024;
    const std::size_t bodyTaken = flood(port,
                                        "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n"
                                        "Content-Length: " + std::to_string(kBody) + "\r\n\r\n",
                                        'x', kBody);
    constexpr std::size_t kHeaders = 305u * 1024 * 1024;
    const std::string manyHeaders = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n";
    const std::size_t headersTaken = flood(port, manyHeaders, 'h', kHeaders);  // one endless header line
    std::string lines;
    // 2000 lines of 114 to 117 bytes make 232,890 bytes in all. No single line is long; it is
    // their sum that is too much.
    for (int i = 0; i < 2000; ++i)
        lines += "X-Filler-" + std::to_string(i) + ": " + std::string(100, 'a') + "\r\n";
    // The total equals the length of the head, so only the header lines are sent and no filler
    // follows.
    const std::size_t linesTaken = flood(port, manyHeaders + lines, 'h', lines.size() + manyHeaders.size());

    // Told at once why, before a byte of the body or the rest of the head is read.
    const std::string line = "GET /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n";
    // None of these requests is sent in full or followed by a body, so an answer within statusOf's
    // time shows that the head was enough to decide. 413 is for a length that is too large, 411
    // for a body of unknown length, which includes a chunked one and a POST or PUT that gives no
    // length.
    EXPECT_EQ(statusOf(port, line + "Content-Length: 419430400\r\n\r\n"), 413);
    EXPECT_EQ(statusOf(port, line + "Transfer-Encoding: chunked\r\n\r\n"), 411);
    EXPECT_EQ(statusOf(port, "POST /admin/api/login HTTP/1.1\r\nHost: x\r\n\r\n"), 411);
    EXPECT_EQ(statusOf(port, "PUT /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n\r\n"), 411);
    // The header line is not even ended, so the 431 has to come while the head is still
    // incomplete.
    EXPECT_EQ(statusOf(port, line + "X-Big: " + std::string(9000, 'h')), 431);

    httplib::Client client(host, port);
    const auto stillThere = client.Get("/QEL/qel_getbalance.php?bcode=1001");
    ASSERT_TRUE(stillThere);
    EXPECT_EQ(stillThere->status, 403);  // answering, and still asking for a proof
    // Read after all the floods and while the process still runs. Buffering either the body of 400
    // MiB or the header line of 305 MiB would far exceed the 64 MiB allowed.
    const long peakKiB = server.peakResidentKiB();
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident " << peakKiB << " KiB";
    // The server stopped taking bytes long before the ends (what is taken is what the
    // kernel's buffers hold).
    EXPECT_LT(bodyTaken, kBody);
    EXPECT_LT(headersTaken, kHeaders);
    EXPECT_GT(linesTaken, 0u);
    EXPECT_EQ(server.terminate(), 0);
}

TEST(HostileConnections, slowDownloadsOfABigFileAreStreamedNotHeld)
{
    TempDir dir;
    const std::string db = (dir.path() / "backoffice.db").string();
    // The directory must exist before the file can be created in it, and resize_file needs an
    // existing file. The comma expression below therefore first creates an empty one through a
    // temporary stream and then yields its path.
    std::filesystem::create_directory(dir.path() / "www");
    // 200 MB without using the disk: a sparse file reads as zeros.
    std::filesystem::resize_file((std::ofstream(dir.path() / "www" / "big.tgz"), dir.path() / "www" / "big.tgz"),
                                 200u * 1024 * 1024);
    BuiltServer server({"serve", "--db", db, "--listen", "127.0.0.1:0", "--static", (dir.path() / "www").string()});
    ASSERT_TRUE(server.started());
    const auto [host, port] = parseListenAddress(server.firstLine());

    // Four downloads that read nothing: the server has sent what the sockets hold and
    // must not have the rest of the file in memory.
    std::vector<int> downloads;
    for (int i = 0; i < 4; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        const std::string request = "GET /big.tgz HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        downloads.push_back(fd);
    }
    // Waits for data without reading any, so each download has begun and stays stalled when the
    // memory is measured.
    for (int fd : downloads) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);  // the file has started to arrive
    }
    // Measured before the sockets are closed, while all four downloads are pending. One whole copy
    // of the file would already be 200 MiB, against a limit of 64.
    const long peakKiB = server.peakResidentKiB();
    for (int fd : downloads)
        ::close(fd);
    EXPECT_GT(peakKiB, 0);
    EXPECT_LT(peakKiB, 64 * 1024) << "peak resident " << peakKiB << " KiB";
    EXPECT_EQ(server.terminate(), 0);
}

// The reader's look-up with its own time-out, 3 s: answered or not.
bool lookUpAnswered(BackOffice& office)
{
    // False covers no answer within the time-out as well as any answer without the expected
    // balance, such as a 503. Every call signs anew, so it can be repeated against one office.
    const std::string target = office.readerTarget("qel_getbalanceanddisableeticket.php", {{"bcode", "1001"}});
    httplib::Client reader("127.0.0.1", office.port());
    reader.set_connection_timeout(3);
    reader.set_read_timeout(3);
    const auto reply = reader.Get(target, office.proofHeaders(target));
    return reply && readerValue(reply->body, "<balance>") == "5.00";
}

// Reads the status of the answer waiting on `fd` (0: none within 10 s).
int statusOnSocket(int fd)
{
    // Unlike statusOf it sends nothing and leaves the descriptor open for the caller to close. The
    // answer may have been waiting in the socket's buffer for long.
    std::string reply;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(reply.c_str() + 9) : 0;
}

TEST(HostileConnections, postsWithoutALength_refusedAtTheGateAndHoldNoWorker)
{
    // Such a body would be read until the peer closes: three workers' worth of them, held
    // open, once pushed a reader's look-ups past its time-out.
    HttpServer::Options options;
    // Twelve held requests below are three for each worker. If each took one until its peer
    // closed, no worker would be left for the look-ups.
    options.threads = 4;
    BackOffice office({}, options);
    const std::string post = "POST /QEL/qel_getbalance.php?bcode=1001 HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 12; ++i) {
        const int fd = connectTo(office.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
        held.push_back(fd);
    }
    // Done while all twelve connections are still open; their answers are read only afterwards, so
    // the look-ups cannot profit from any being closed early.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(lookUpAnswered(office)) << "look-up " << i;
    for (int fd : held) {
        EXPECT_EQ(statusOnSocket(fd), 411);
        ::close(fd);
    }
}

TEST(HostileConnections, dashboardWorkHasItsOwnWorkers_readersNeverWaitBehindIt)
{
    // Dashboard requests that take as long as the test likes: while they hold every
    // dashboard worker (and more wait), reader look-ups are still answered.
    struct Gate {
        std::mutex mutex;  // guards open, entered
        std::condition_variable changed;
        bool open = false;
        int entered = 0;
    };
    // Shared because the handler keeps its own copy inside the server's options, so the gate lives
    // as long as either side may use it.
    auto gate = std::make_shared<Gate>();
    HttpServer::Options options;
    options.threads = 2;
    options.dashboardThreads = 2;
    options.dashboard = [gate](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->changed.notify_all();
        // The predicate makes it pass at once when the gate is already open, as it is for the
        // requests that get a worker only after the first two are released.
        gate->changed.wait(lock, [&] { return gate->open; });
        response.status = 204;
    };
    BackOffice office({}, options);
    std::vector<std::thread> operators;
    // However the path is spelled, it is the dashboard's (the library decodes it so).
    for (const char* path : {"/admin/api/session", "/%61dmin/api/session", "/admin/", "/%61dmin/", "/admin"})
        operators.emplace_back([&, path] {
            httplib::Client client("127.0.0.1", office.port());
            // Longer than the requests are held, so the clients do not give up and free a worker
            // before the gate opens.
            client.set_read_timeout(30);
            client.Get(path);
        });
    {
        std::unique_lock lock(gate->mutex);
        // The look-ups may start only once both dashboard workers are known to be held; without
        // this wait they could be answered before the load exists.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered == 2; }));
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(lookUpAnswered(office)) << "look-up " << i;
    {
        std::lock_guard lock(gate->mutex);
        // Still two after the look-ups: the three waiting requests were not handed to the readers'
        // workers in the meantime.
        EXPECT_EQ(gate->entered, 2);  // no more than its own workers
        // Set under the mutex, so a handler cannot check the flag and then miss the notification
        // that follows.
        gate->open = true;
    }
    gate->changed.notify_all();
    // The threads use the office by reference, so they must have ended before it is destroyed.
    for (auto& t : operators)
        t.join();
}

TEST(HostileConnections, fullQueueAnswers503)
{
    HttpServer::Options options;
    options.threads = 1;
    options.maxQueued = 1;
    BackOffice office({}, options);
    // Sixteen clients against one worker and a queue of one: some find the queue full and
    // must be told so at once rather than wait.
    std::atomic<int> busy{0}, served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", office.port());
            // 16 clients with 20 requests each make 320. They carry no proof, as only the queue
            // matters here: any answer other than 503, a 403 included, counts as served, and a
            // request without an answer counts as neither.
            for (int i = 0; i < 20; ++i) {
                const auto reply = client.Get("/QEL/qel_getbalance.php?bcode=1001");
                if (reply && reply->status == 503)
                    ++busy;
                else if (reply)
                    ++served;
            }
        });
    for (auto& c : clients)
        c.join();
    // Both must occur: some requests told that the server is busy, and others still served, so the
    // 503 is not simply the answer to everything.
    EXPECT_GT(busy, 0);
    EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace pellindrow::bo::test
