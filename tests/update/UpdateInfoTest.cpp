// The version rules, the document's split and signature, the release selection and
// the preferences file.

#include "tests/update/OpensslTool.h"
#include "update/UpdateInfo.h"

#include <QJsonArray>
#include <QTimeZone>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace pellindrow::Updater;
using pellindrow::test::makeKey;
using pellindrow::test::publicKeyHex;
using pellindrow::test::signedDocument;

namespace {

// Checks the rules that decide which update a reader is offered, layer by layer: version numbers,
// the signed document, the choice among releases, and the small files kept between runs. The
// signature tests sign with keys that the openssl helpers make, while the selection tests build
// JSON with small helpers and hand it straight to SelectReleases, which needs no signature.
// Table-driven tests name the failing row through SCOPED_TRACE. The tests share only the key
// folder returned here.
QTemporaryDir& keyDir()
{
    // Made on the first call and destroyed at program exit, which deletes the keys with it, so a
    // key path stays good for the whole run.
    static QTemporaryDir dir;
    return dir;
}

}  // namespace

TEST(VersionRules, versionsConvertToOrderingNumbers)
{
    const struct {
        const char* version;
        double value;
    } cases[] = {
        {"", 0},
        {"1", 1000000.4},
        {"1.0", 1000000.4},
        {"1.0.1", 1000001.4},
        {"1.0b5", 1000000.2005},
        {"1.2.3", 1002003.4},
        {"1.2.3b4", 1002003.2004},
        {"1.2a4", 1002000.1004},
        {"1.2d4", 1002000.0004},
        {"1.3.4 (232)", 1003004.4232},
        {"1.2B4", 1002000.2004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // One build number is worth 0.0001, so this tolerance absorbs rounding and still tells
        // neighbouring builds apart.
        EXPECT_NEAR(VersionToDouble(QString::fromLatin1(c.version)), c.value, 1e-6);
    }
}

TEST(VersionRules, malformedVersionRaisesWithTheVersionInTheMessage)
{
    // Spaces at either end, a fourth part, a stage letter without a number and a ten-digit part
    // are all malformed: nothing is trimmed or cut to fit.
    for (const char* bad : {"1.2.x", "v1", "1.2 beta", "1..2b", "1..5", ".", "1.0.1.9", "1.", " 1.0", "1.0 ", "1.2 (x)",
                            "1234567890.0", "1.0b"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsVersionWellFormed(QString::fromLatin1(bad)));
        try {
            VersionToDouble(QString::fromLatin1(bad));
            // Reached only when nothing was thrown. FAIL returns from the test, so the rows after
            // this one are not run.
            FAIL() << "no exception";
        } catch (const UpdaterException& e) {
            // The message must carry the version exactly as given, spaces included.
            EXPECT_EQ(e.message(), QStringLiteral("Version is not properly formatted: ") + QString::fromLatin1(bad));
            EXPECT_EQ(e.location(), QStringLiteral("Updater.VersionToDouble"));
        }
        // One malformed side is enough to raise, even when the other is sound.
        EXPECT_THROW(CompareVersions(QString::fromLatin1(bad), QStringLiteral("1.0")), UpdaterException);
    }
}

// Part by part: no number spills into the next, and the stage letter counts the same
// whatever its case.
TEST(VersionRules, versionsCompareComponentByComponent)
{
    // The first rows are those where the single number of VersionToDouble would mislead. By its
    // weights 1.1000 comes to 1000000 + 1000 * 1000 + .4 = 2000000.4, the same as 2.0, and
    // 1.0d99999 comes to 1000009.9999, above 1.0.9 at 1000009.4. Compared by part, 1 is below 2
    // and 0 is below 9, and the later parts no longer count.
    const struct {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.1000", "2.0", -1},
        {"1.999.999", "2", -1},
        {"1.0b10000", "1.0.1b0", -1},
        {"1.0d99999", "1.0.9", -1},
        {"1.0B5", "1.0", -1},
        {"1.0B5", "1.0b5", 0},
        {"1.0b5", "1.0a9", 1},
        {"1.0a1", "1.0d9", 1},
        {"1.0", "1.0.0", 0},
        {"1.0 (2)", "1.0 (10)", -1},
        {"1.0 (2)", "1.0", 1},
        {"2.1", "2.1", 0},
        {"10.0", "9.99", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(CompareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order);
        // Swapping the sides must give the exact opposite, so the result is usable for ordering.
        EXPECT_EQ(CompareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.order);
    }
    EXPECT_EQ(StageCodeOf(QStringLiteral("1.0B5")), 2);  // valued and counted as a beta
}

TEST(VersionRules, versionStringsAndStages)
{
    // The program's own version, the one `pellindrow --version` prints.
    EXPECT_EQ(AppVersionString(), QStringLiteral(PELLINDROW_VERSION));
    // CompareVersions throws on a malformed version, so the one built into the program has to pass
    // the same rule.
    EXPECT_TRUE(IsVersionWellFormed(AppVersionString()));
    // The arguments are the three version numbers, the stage code and the build number. A release
    // (stage 3) with build 0 gets no suffix.
    EXPECT_EQ(VersionStringFor(1, 2, 3, 3, 0), QStringLiteral("1.2.3"));
    // A third number of 0 is left out, and a release's build number goes in parentheses instead of
    // after a letter.
    EXPECT_EQ(VersionStringFor(1, 2, 0, 3, 232), QStringLiteral("1.2 (232)"));
    EXPECT_EQ(VersionStringFor(1, 2, 0, 0, 4), QStringLiteral("1.2d4"));
    EXPECT_EQ(VersionStringFor(1, 2, 4, 2, 4), QStringLiteral("1.2.4b4"));
    // These are the same codes that VersionStringFor takes, 0 to 3 from d to release. They differ
    // from the fractions of VersionToDouble, where a release counts .4.
    EXPECT_EQ(StageCodeOf(QStringLiteral("1.2d4")), 0);
    EXPECT_EQ(StageCodeOf(QStringLiteral("1.2a4")), 1);
    EXPECT_EQ(StageCodeOf(QStringLiteral("1.2b4")), 2);
    EXPECT_EQ(StageCodeOf(QStringLiteral("1.3.4 (232)")), 3);
}

TEST(UpdateDocument, splitsAtTheFirstLineBreakOfAnyKind)
{
    // CR LF counts as one break, and just the first break is removed: after "PUPD ab\n\n[1]" the
    // data is "\n[1]". Each byte kept matters, because the signature covers the data exactly.
    // Without a break the whole body is the signature line and the data is empty.
    const struct {
        QByteArray body, signature, data;
    } cases[] = {
        {"PUPD ab\n[1]", "PUPD ab", "[1]"},
        {"PUPD ab\r\n[1]\r\n", "PUPD ab", "[1]\r\n"},
        {"PUPD ab\r[1]", "PUPD ab", "[1]"},
        {"PUPD ab\n\n[1]", "PUPD ab", "\n[1]"},
        {"PUPD ab", "PUPD ab", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const SplitDocument d = SplitUpdateDocument(c.body);
        EXPECT_EQ(d.signatureLine, c.signature);
        EXPECT_EQ(d.data, c.data);
    }
}

TEST(UpdateDocument, signatureFromTheOpensslCommandVerifiesOnlyTheExactData)
{
    const QString key = makeKey(keyDir().path(), 2048, 3);
    const QString hex = publicKeyHex(key);
    // Two hex digits a byte: 292 * 2 = 584.
    ASSERT_EQ(hex.size(), 584);  // the 292-byte form: 2048 bits, exponent 3, SubjectPublicKeyInfo
    const QByteArray data = R"([{"AppName":"Pellindrow","Version":"1.0.1"}])";
    // The signature covers the data alone, so the kind of line break before it must make no
    // difference.
    for (const QByteArray& lineBreak : {QByteArray("\n"), QByteArray("\r\n"), QByteArray("\r")}) {
        const SplitDocument d = SplitUpdateDocument(signedDocument(key, data, lineBreak));
        EXPECT_TRUE(VerifySignature(d.data, d.signatureLine.mid(5), hex));
        QByteArray changed = d.data;
        // Flips one bit: the character at index 10 is the quote that closes "AppName", and it
        // turns into "#".
        changed[10] = changed[10] ^ 0x01;
        EXPECT_FALSE(VerifySignature(changed, d.signatureLine.mid(5), hex));
        // A line break added at the end also counts as a change, so whatever stores or serves the
        // document has to keep it byte for byte.
        EXPECT_FALSE(VerifySignature(d.data + "\n", d.signatureLine.mid(5), hex));
    }
}

TEST(UpdateDocument, keyFormsSizesAndExponents)
{
    const QByteArray data = "[]";
    // Both key encodings and the exponents 3, 17 and 65537 are accepted from 2048 bits up. The
    // 1024-bit row is signed correctly with its own key, so its refusal is down to the size.
    const struct {
        int bits, exponent;
        bool pkcs1, accepted;
    } cases[] = {
        {2048, 3, false, true},   {2048, 65537, false, true}, {2048, 65537, true, true},
        {3072, 17, true, true},   {4096, 65537, false, true}, {1024, 65537, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, e=" << c.exponent << (c.pkcs1 ? " PKCS#1" : " SPKI"));
        const QString key = makeKey(keyDir().path(), c.bits, c.exponent);
        const QString hex = publicKeyHex(key, c.pkcs1);
        // Without this stop an empty key would be refused too, and the 1024-bit row would pass for
        // the wrong reason.
        ASSERT_FALSE(hex.isEmpty());
        const SplitDocument d = SplitUpdateDocument(signedDocument(key, data));
        EXPECT_EQ(VerifySignature(d.data, d.signatureLine.mid(5), hex), c.accepted);
        // The two functions must agree: a key reported as having no problem is one that
        // VerifySignature accepts.
        EXPECT_EQ(PublicKeyProblem(hex).isEmpty(), c.accepted);
    }
    // A signature from another key, and keys that are not keys.
    const QString other = makeKey(keyDir().path(), 2048, 65537);
    const SplitDocument d = SplitUpdateDocument(signedDocument(other, data));
    // Both keys have 2048 bits and the signature is good under its own, so only the mismatch
    // between them can fail it.
    EXPECT_FALSE(VerifySignature(d.data, d.signatureLine.mid(5), publicKeyHex(makeKey(keyDir().path(), 2048, 3))));
    // No key, text that isn't hex, two bytes where a key should be, and an odd number of digits:
    // each must give false and not raise.
    for (const QString& notKey : {QString(), QStringLiteral("zz"), QStringLiteral("3082"), QStringLiteral("abc")})
        EXPECT_FALSE(VerifySignature(d.data, d.signatureLine.mid(5), notKey)) << notKey.toStdString();
    EXPECT_FALSE(VerifySignature(d.data, "not hex", publicKeyHex(other)));
}

namespace {

// Hash and ExecutableName have to be present for a Linux build to count as valid, and the last
// part of the URL is what FileName() returns.
QJsonObject build(const QString& file)
{
    return {{QStringLiteral("URL"), QStringLiteral("http://x/") + file},
            {QStringLiteral("Hash"), QStringLiteral("00")},
            {QStringLiteral("ExecutableName"), QStringLiteral("pellindrow")}};
}

// MinimumRequiredVersion is written even when empty, while Expires is left out altogether unless
// given, so both an absent and a present expiry can be tested.
QJsonObject release(const QString& version, const QString& minimum = {}, bool only64 = false,
                    const QString& expires = {})
{
    QJsonObject o{{QStringLiteral("AppName"), QStringLiteral("Pellindrow")},
                  {QStringLiteral("Version"), version},
                  {QStringLiteral("MinimumRequiredVersion"), minimum}};
    if (!expires.isEmpty())
        o.insert(QStringLiteral("Expires"), expires);
    // Exactly one Linux build goes in, under one key or the other, so a release made with only64
    // has no plain LinuxBinary to fall back on.
    o.insert(only64 ? QStringLiteral("LinuxBinary64bit") : QStringLiteral("LinuxBinary"), build(version + ".zip"));
    return o;
}

// Keeps the releases in the order given, which the test of document order relies on.
QByteArray doc(std::initializer_list<QJsonObject> releases)
{
    QJsonArray a;
    for (const QJsonObject& r : releases)
        a.append(r);
    return QJsonDocument(a).toJson();
}

// Reduces a selection to its version strings in order, so one comparison covers the number, the
// choice and the order of the releases.
QStringList versions(const Selection& s)
{
    QStringList out;
    for (const UpdateInformation& u : s.offered)
        out << u.Version;
    return out;
}

}  // namespace

TEST(ReleaseSelection, whatIsOfferedToVersion10)
{
    SelectionSettings defaults;
    defaults.RunningVersion = QStringLiteral("1.0");
    SelectionSettings skipped101 = defaults;
    // Skipping hides just this version. If nothing else is left, the result is ResultOnlyIgnored
    // and not ResultNoUpdate, so the caller can tell the two apart.
    skipped101.IgnoreVersionsPref = {QStringLiteral("1.0.1")};
    SelectionSettings sameBitness = defaults;
    sameBitness.Allow32bitTo64bitUpdates = false;
    SelectionSettings betasAndUp = defaults;
    // 2 is the beta code and the lowest stage let through: 1.1a1 (1) is dropped and 1.1b1 (2)
    // stays.
    betasAndUp.AllowedStage = 2;
    SelectionSettings dryRun = defaults;
    // A dry run lifts the rule that a release must be newer, so 0.5 is offered to 1.0.
    dryRun.DryRun = true;
    // Newer than the running version but without a Linux build: it is passed over quietly and
    // doesn't raise.
    QJsonObject windowsOnly{{QStringLiteral("AppName"), QStringLiteral("P")}, {QStringLiteral("Version"), QStringLiteral("2.0")},
                            {QStringLiteral("WindowsBinary"), build(QStringLiteral("w.zip"))}};

    const struct {
        const char* name;
        QByteArray data;
        SelectionSettings settings;
        // An update is required when the running version is below the release's minimum: 1.0 is
        // below 1.1, so 1.2 is required, whereas a minimum of 1.0 is met and leaves it optional. A
        // required release is offered even if the user skipped it.
        int result;
        QStringList offered;
    } cases[] = {
        {"same version", doc({release("1.0")}), defaults, ResultNoUpdate, {}},
        {"bug-fix release", doc({release("1.0.1")}), defaults, ResultUpdate, {"1.0.1"}},
        {"beta of 1.0 is older", doc({release("1.0b5")}), defaults, ResultNoUpdate, {}},
        {"several, document order", doc({release("1.1"), release("0.9"), release("1.0.1")}), defaults, ResultUpdate,
         {"1.1", "1.0.1"}},
        {"64-bit only offered", doc({release("1.1", {}, true)}), defaults, ResultUpdate, {"1.1"}},
        {"64-bit only, same bitness asked", doc({release("1.1", {}, true)}), sameBitness, ResultNoUpdate, {}},
        {"no Linux build", doc({windowsOnly}), defaults, ResultNoUpdate, {}},
        {"skipped version hidden", doc({release("1.0.1")}), skipped101, ResultOnlyIgnored, {}},
        {"skipped but required", doc({release("1.0.1", "1.0.1")}), skipped101, ResultRequiredUpdate, {"1.0.1"}},
        {"skipped one, another offered", doc({release("1.0.1"), release("1.0.2")}), skipped101, ResultUpdate, {"1.0.2"}},
        {"required by minimum", doc({release("1.2", "1.1")}), defaults, ResultRequiredUpdate, {"1.2"}},
        {"minimum already met", doc({release("1.2", "1.0")}), defaults, ResultUpdate, {"1.2"}},
        {"stage below allowed", doc({release("1.1a1"), release("1.1b1")}), betasAndUp, ResultUpdate, {"1.1b1"}},
        {"dry run offers older", doc({release("0.5")}), dryRun, ResultUpdate, {"0.5"}},
        {"empty list", "[]", defaults, ResultNoUpdate, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Selection s = SelectReleases(c.data, c.settings);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(versions(s), c.offered);
    }
}

// A signed document stays signed for ever: what keeps an old one from taking a reader
// back is the running version, the highest version run, and the document's expiry.
TEST(ReleaseSelection, neverBackwardsAndNeverAfterExpiry)
{
    // The clock is passed in through the settings, so the expiry rows give the same result
    // whenever the test runs.
    const QDateTime now = QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
    auto settings = [&](const char* running, const char* highest) {
        SelectionSettings s;
        s.RunningVersion = QString::fromLatin1(running);
        s.HighestVersionRun = QString::fromLatin1(highest);
        s.Now = now;
        return s;
    };
    const struct {
        const char* name;
        QByteArray data;
        SelectionSettings settings;
        // With 2.1 running and 2.3 the highest run, 2.2 is held back although it is newer than
        // 2.1, while 2.3 itself is still offered. A release equal to the running version is not.
        QStringList offered;
        // Refused means the whole document raises, not that a release is left out. One malformed
        // version, one expiry that has passed or one not written in UTC is enough, even if the
        // other releases are good. The limit is exact: one second after Now is accepted, a time
        // equal to Now is expired.
        bool refused;
    } cases[] = {
        {"replayed document with an old release and the running one", doc({release("1.0.1"), release("2.1")}),
         settings("2.1", ""), {}, false},
        {"a newer one beside them", doc({release("1.0.1"), release("2.1"), release("2.1.1")}), settings("2.1", ""),
         {"2.1.1"}, false},
        {"below the highest run after a roll-back", doc({release("2.2"), release("2.3")}), settings("2.1", "2.3"),
         {"2.3"}, false},
        {"a malformed highest run is ignored", doc({release("2.2")}), settings("2.1", "2..3"), {"2.2"}, false},
        {"not yet expired", doc({release("2.2", {}, false, "2026-06-01T12:00:01Z")}), settings("2.1", ""), {"2.2"}, false},
        {"expired", doc({release("2.2", {}, false, "2026-06-01T12:00:00Z")}), settings("2.1", ""), {}, true},
        {"the earliest expiry counts", doc({release("2.2", {}, false, "2027-01-01T00:00:00Z"),
                                            release("2.3", {}, false, "2026-05-01T00:00:00Z")}),
         settings("2.1", ""), {}, true},
        {"an expiry that is not UTC", doc({release("2.2", {}, false, "2027-01-01T00:00:00+02:00")}), settings("2.1", ""),
         {}, true},
        {"a malformed version among the others", doc({release("2.2"), release("1.0.1.9")}), settings("2.1", ""), {}, true},
        {"a malformed minimum", doc({release("2.2", "2..0")}), settings("2.1", ""), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refused) {
            EXPECT_THROW(SelectReleases(c.data, c.settings), UpdaterException);
            // After a throw there is no selection to compare.
            continue;
        }
        EXPECT_EQ(versions(SelectReleases(c.data, c.settings)), c.offered);
    }
}

TEST(HighestVersionRun, keptInAFileAndOnlyEverRaised)
{
    QTemporaryDir dir;
    // The state folder doesn't exist yet, so RecordVersionRun has to create it for the later loads
    // to succeed.
    const QString file = dir.filePath(QStringLiteral("state/highest_version"));
    EXPECT_TRUE(LoadHighestVersionRun(file).isEmpty());
    // Each row builds on the file left by the one before. 2.1.1b3 is a beta of 2.1.1 and so below
    // it, x is not recorded, and 10.0 replaces 2.1.1 because parts compare as numbers, where plain
    // text order would put it lower.
    const struct {
        const char* run;
        const char* kept;
    } steps[] = {{"2.1", "2.1"}, {"2.0", "2.1"}, {"2.1.1", "2.1.1"}, {"2.1.1b3", "2.1.1"}, {"x", "2.1.1"}, {"10.0", "10.0"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.run);
        // The return value says whether the version was well formed, not whether the file changed:
        // 2.0 gives true although 2.1 is kept.
        EXPECT_EQ(RecordVersionRun(file, QString::fromLatin1(step.run)), IsVersionWellFormed(QString::fromLatin1(step.run)));
        EXPECT_EQ(LoadHighestVersionRun(file), QString::fromLatin1(step.kept));
    }
    QFile damaged(file);
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("garbage\n");
    // Closing flushes the text to disk before it is loaded again.
    damaged.close();
    // Damaged content counts as no record, the same as a missing file, and doesn't raise.
    EXPECT_TRUE(LoadHighestVersionRun(file).isEmpty());
}

TEST(ReleaseSelection, unreadableDataRaises)
{
    // An object where a list belongs, a list cut short, and an entry that isn't an object, then
    // sound JSON whose version is malformed. All raise, so bad data can't pass for "no update".
    for (const QByteArray& bad : {QByteArray("{\"a\":1}"), QByteArray("[1,"), QByteArray("[3]"),
                                  doc({release("1.2.x")}), doc({release("1.0.1.9")})}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(SelectReleases(bad, {}), UpdaterException);
    }
}

TEST(ReleaseSelection, releaseFieldsAndValidity)
{
    QJsonObject o = release("1.0.1");
    o.insert(QStringLiteral("RequiresPayment"), true);
    o.insert(QStringLiteral("ReleaseNotes"), QStringLiteral("<b>new</b>"));
    // A field the program doesn't know must not stop the rest from being read.
    o.insert(QStringLiteral("Unknown"), 5);
    UpdateInformation u = UpdateInformation::FromJSON(o);
    EXPECT_TRUE(u.RequiresPayment);
    EXPECT_EQ(u.ReleaseNotes, QStringLiteral("<b>new</b>"));
    // Ends the test here if there is no build, since the next line uses the pointer.
    ASSERT_NE(u.PlatformBinaryAny(), nullptr);
    EXPECT_EQ(u.PlatformBinaryAny()->FileName(), QStringLiteral("1.0.1.zip"));
    EXPECT_TRUE(u.IsValid());

    // From here one thing is broken at a time and mended before the next, so that each reason
    // shows up alone.
    u.Version = QStringLiteral("1.x");
    EXPECT_TRUE(u.InvalidReason().startsWith(QStringLiteral("Version must be in one of these forms: 1, 1.2,")));
    u.Version = QStringLiteral("1.1");
    u.AppName.clear();
    EXPECT_EQ(u.InvalidReason(), QStringLiteral("Missing app name"));
    u.AppName = QStringLiteral("P");
    u.mBinaries[QStringLiteral("LinuxBinary")].Hash.clear();
    // With both fields empty, a single message has to name both.
    u.mBinaries[QStringLiteral("LinuxBinary")].ExecutableName.clear();
    EXPECT_EQ(u.InvalidReason(), QStringLiteral("Linux Binary information is not valid: Missing Hash Executable Name"));
    // Takes away the invalid Linux build; otherwise it would still make the release invalid and
    // hide the Mac rule.
    u.mBinaries.clear();
    u.mBinaries[QStringLiteral("MacBinary")] = BinaryInformation::FromJSON(build(QStringLiteral("m.zip")), false);
    u.mBinaries[QStringLiteral("MacBinary")].ExecutableName.clear();
    EXPECT_TRUE(u.IsValid());  // a Mac build needs no executable name
}

TEST(Preferences, skippedVersionsSurviveInAnIndentedFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("Update_Preferences"));
    // A missing file means nothing has been skipped; it isn't an error.
    EXPECT_TRUE(LoadIgnoredVersions(file).isEmpty());
    // The second version holds a space and parentheses, which must come back unchanged to match a
    // release later.
    ASSERT_TRUE(SaveIgnoredVersions(file, {QStringLiteral("1.0.1"), QStringLiteral("1.3.4 (232)")}));
    EXPECT_EQ(LoadIgnoredVersions(file), (QStringList{QStringLiteral("1.0.1"), QStringLiteral("1.3.4 (232)")}));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The raw text is checked as well, because the round trip above would still pass if the key
    // name or the four-space indent changed.
    EXPECT_TRUE(text.contains("\n    \"IgnoreVersionsPref\": ["));
}

TEST(ReleaseNotes, anAddressAtTheStartIsFound)
{
    // An address counts only at the very start, after optional spaces or inside an opening HTML
    // comment; one further into the notes is left alone. On a line of its own the address takes
    // its line break with it, but after a comment the break stays in the rest.
    const struct {
        const char* notes;
        bool found;
        const char* address;
        const char* rest;
    } cases[] = {
        {"http://h/notes.html\n<b>fallback</b>", true, "http://h/notes.html", "<b>fallback</b>"},
        {"  https://h/n.html  \r\nrest", true, "https://h/n.html", "rest"},
        {"http://h/only.html", true, "http://h/only.html", ""},
        {"<!-- http://h/c.html -->\n<p>x</p>", true, "http://h/c.html", "\n<p>x</p>"},
        {"<p>see http://h/</p>", false, "", ""},
        {"plain notes", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notes);
        const NotesAddress n = SplitNotesAddress(QString::fromLatin1(c.notes));
        EXPECT_EQ(n.found, c.found);
        // With nothing found, address and rest are not looked at.
        if (c.found) {
            EXPECT_EQ(n.address, QString::fromLatin1(c.address));
            EXPECT_EQ(n.rest, QString::fromLatin1(c.rest));
        }
    }
    // Spaces around the equals sign and single quotes are accepted; a page without a charset gives
    // an empty string.
    EXPECT_EQ(MetaCharset("<html><meta charset = 'iso-8859-1'>"), QStringLiteral("iso-8859-1"));
    EXPECT_TRUE(MetaCharset("<html>").isEmpty());
}
