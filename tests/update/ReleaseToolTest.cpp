// The publishing tool end to end: a key, an archive of a program folder, a signed
// document the reader accepts and the openssl command confirms, and refusals.

#include "tests/update/OpensslTool.h"
#include "update/Archive.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>

using namespace pellindrow::Updater;

namespace {

// Runs the publishing tool as a separate process and checks its results with the updater's own
// functions and with the openssl command. Its single test carries state in a temporary folder, so
// the order of steps matters: the key made first signs the later documents, and the archive made
// by pack supplies the digests and sizes the signed document is compared with. Once a good
// document has passed, a changed copy, a different key and an unusable release are put to the tool
// and must be refused.
struct ToolRun {
    int code;
    QString out;
};

// Needs PELLINDROW_BUILD_DIR to name the build folder. Standard error is not part of out, so
// callers can compare the text exactly. A crash gives -1, which fails a check for 0 as well as one
// for 1.
ToolRun tool(const QStringList& args)
{
    QProcess p;
    p.start(qEnvironmentVariable("PELLINDROW_BUILD_DIR") + QStringLiteral("/bin/pellindrow-release"), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput())};
}

// Makes the parent folders first, since QFile creates the file but not the path to it. Existing
// content is replaced.
void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
}

// A file that can't be opened reads as empty, so a document that was not written fails at the
// caller's check of its content.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

TEST(ReleaseTool, keyPackSignVerify)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("update-key.pem"));
    const ToolRun keygen = tool({QStringLiteral("keygen"), key});
    ASSERT_EQ(keygen.code, 0);
    // keygen prints the public key as hex on standard output and puts the private key in the file;
    // the line break has to go before the hex is used.
    const QString publicHex = keygen.out.trimmed();
    EXPECT_TRUE(PublicKeyProblem(publicHex).isEmpty());
    EXPECT_EQ(QFile::permissions(key) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    EXPECT_NE(tool({QStringLiteral("keygen"), key}).code, 0);  // never overwrites a key

    write(dir.filePath(QStringLiteral("build/Pellindrow/pellindrow")), "program");
    write(dir.filePath(QStringLiteral("build/Pellindrow/resources/a.png")), "picture");
    const QString zip = dir.filePath(QStringLiteral("Pellindrow-1.0.1.zip"));
    const ToolRun pack = tool({QStringLiteral("pack"), dir.filePath(QStringLiteral("build/Pellindrow")), zip});
    ASSERT_EQ(pack.code, 0);
    // The whole output is compared, so an extra line from pack would fail here as well as a wrong
    // digest.
    EXPECT_EQ(pack.out, QStringLiteral("MD5 %1\nSHA256 %2\n").arg(HashOfFile(zip), Sha256OfFile(zip)));
    EXPECT_TRUE(ArchiveProblem(zip).isEmpty());

    // The entry gives neither digest nor size: sign has to work them out from the archive named by
    // File. The version comes from the Version field, 9.0.1, whatever the archive's name says.
    write(dir.filePath(QStringLiteral("releases.json")),
          R"([{"AppName":"Pellindrow","Version":"9.0.1","ReleaseNotes":"Fixes",
               "LinuxBinary":{"URL":"http://updates/Pellindrow-1.0.1.zip","File":"Pellindrow-1.0.1.zip",
                              "ExecutableName":"pellindrow"}}])");
    const QString document = dir.filePath(QStringLiteral("UpdateInformation.html"));
    ASSERT_EQ(tool({QStringLiteral("sign"), key, dir.filePath(QStringLiteral("releases.json")), document}).code, 0);

    // The reader's own checks accept it, with both digests filled in.
    const SplitDocument d = SplitUpdateDocument(read(document));
    ASSERT_TRUE(d.signatureLine.startsWith("PUPD "));
    // mid(5) drops the five characters of "PUPD ", leaving the signature in hex.
    EXPECT_TRUE(VerifySignature(d.data, d.signatureLine.mid(5), publicHex));
    const Selection s = SelectReleases(d.data, {});
    ASSERT_EQ(s.offered.size(), 1u);
    EXPECT_EQ(s.offered[0].PlatformBinary32bit()->Hash, HashOfFile(zip));
    EXPECT_EQ(s.offered[0].PlatformBinary32bit()->SHA256, Sha256OfFile(zip));
    EXPECT_EQ(s.offered[0].PlatformBinary32bit()->Size, QFileInfo(zip).size());
    // sizeof counts the closing zero of a literal, hence the - 1: 7 + 7 = 14 bytes unpacked.
    EXPECT_EQ(s.offered[0].PlatformBinary32bit()->UnpackedSize, qint64(sizeof("program") - 1 + sizeof("picture") - 1));
    // File is an instruction to the tool and must not reach the published document.
    EXPECT_FALSE(d.data.contains("\"File\""));
    // It expires in 30 days unless told otherwise; 0 writes no expiry.
    const QDateTime expires = QDateTime::fromString(s.offered[0].Expires, Qt::ISODate);
    // 30 days are 2592000 seconds; the 600 allow for the time between signing and this check.
    EXPECT_NEAR(double(QDateTime::currentDateTimeUtc().secsTo(expires)), 30.0 * 86400, 600) << s.offered[0].Expires.toStdString();
    for (const auto& [days, inDays] : {std::pair{QStringLiteral("2"), 2}, std::pair{QStringLiteral("0"), 0}}) {
        SCOPED_TRACE(days.toStdString());
        const QString other = dir.filePath(QStringLiteral("doc-%1.html").arg(days));
        ASSERT_EQ(tool({QStringLiteral("sign"), QStringLiteral("--expires-days"), days, key,
                        dir.filePath(QStringLiteral("releases.json")), other})
                      .code,
                  0);
        const UpdateInformation r = SelectReleases(SplitUpdateDocument(read(other)).data, {}).offered.at(0);
        if (inDays == 0)
            EXPECT_TRUE(r.Expires.isEmpty());
        else
            EXPECT_NEAR(double(QDateTime::currentDateTimeUtc().secsTo(QDateTime::fromString(r.Expires, Qt::ISODate))),
                        inDays * 86400.0, 600);
    }
    // A negative number of days is refused, unlike 0, which has a meaning of its own.
    EXPECT_NE(tool({QStringLiteral("sign"), QStringLiteral("--expires-days"), QStringLiteral("-1"), key,
                    dir.filePath(QStringLiteral("releases.json")), dir.filePath(QStringLiteral("y"))})
                  .code,
              0);

    // So does the openssl command, which knows nothing of this code.
    write(dir.filePath(QStringLiteral("data")), d.data);
    // openssl dgst takes the signature as raw bytes, not hex.
    write(dir.filePath(QStringLiteral("sig")), QByteArray::fromHex(d.signatureLine.mid(5)));
    // openssl derives this public key from the private key file, so the check does not lean on the
    // hex that keygen printed.
    const QByteArray pub = pellindrow::test::openssl({QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout")});
    write(dir.filePath(QStringLiteral("pub.pem")), pub);
    const QByteArray verified = pellindrow::test::openssl(
        {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-verify"), dir.filePath(QStringLiteral("pub.pem")),
         QStringLiteral("-signature"), dir.filePath(QStringLiteral("sig")), dir.filePath(QStringLiteral("data"))});
    EXPECT_TRUE(verified.contains("Verified OK"));

    const ToolRun ok = tool({QStringLiteral("verify"), publicHex, document});
    EXPECT_EQ(ok.code, 0);
    EXPECT_TRUE(ok.out.contains(QStringLiteral("  9.0.1\n")));

    // A changed byte, another key, a release the reader could not use.
    QByteArray tampered = read(document);
    // The length stays the same and only signed data changes: the signature line is hex, which has
    // no "i" or "x", so the replacement can't touch it.
    tampered.replace("Fixes", "Fixed");
    write(dir.filePath(QStringLiteral("tampered.html")), tampered);
    EXPECT_EQ(tool({QStringLiteral("verify"), publicHex, dir.filePath(QStringLiteral("tampered.html"))}).code, 1);
    const QString other = dir.filePath(QStringLiteral("other.pem"));
    const QString otherHex = tool({QStringLiteral("keygen"), other, QStringLiteral("3072")}).out.trimmed();
    EXPECT_EQ(tool({QStringLiteral("verify"), otherHex, document}).code, 1);
    // URL, Hash and ExecutableName are all filled in; the version 1.x is what breaks the version
    // rules.
    write(dir.filePath(QStringLiteral("bad.json")), R"([{"AppName":"Pellindrow","Version":"1.x",
        "LinuxBinary":{"URL":"u","Hash":"h","ExecutableName":"e"}}])");
    EXPECT_EQ(tool({QStringLiteral("sign"), key, dir.filePath(QStringLiteral("bad.json")), dir.filePath(QStringLiteral("x"))}).code, 1);
}
