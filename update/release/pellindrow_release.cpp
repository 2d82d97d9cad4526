// Publishing side of the reader's self-update.
//
//   pellindrow-release keygen KEY.pem [BITS]
//       Makes an RSA key (2048 bits unless BITS is given), writes the private key to
//       KEY.pem (owner read/write only) and prints the public key as the hex text the
//       reader's setting update/public_key takes.
//   pellindrow-release pack PROGRAM_FOLDER ARCHIVE.zip
//       Zips the built program folder (the folder itself is the archive's top item) and
//       prints the archive's MD5 and SHA-256.
//   pellindrow-release sign [--expires-days N] KEY.pem RELEASES.json DOCUMENT
//       Builds the update-information document from a JSON list of releases and signs
//       it. A build may name its archive with "File": its Hash, SHA256, Size and
//       UnpackedSize are then computed and "File" is left out of the document. Every
//       release carries "Expires", N days from now (30 unless given; 0 writes none),
//       after which readers refuse the document, so an old one cannot be replayed.
//   pellindrow-release verify PUBLIC_KEY_HEX|@FILE DOCUMENT
//       Checks a document's marker and signature and lists the releases in it.

#include "update/Archive.h"
#include "update/Install.h"
#include "update/UpdateInfo.h"

#include <archive.h>
#include <archive_entry.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>

using namespace pellindrow::Updater;

namespace {

// Always returns 1, so a command can report and leave in one statement; main passes the value on
// as the exit code.
int fail(const QString& message)
{
    std::fprintf(stderr, "pellindrow-release: %s\n", qPrintable(message));
    return 1;
}

// The key in its DER form with algorithm header (SubjectPublicKeyInfo), as hex. keygen prints this
// text, and sign checks its own signature against it. Empty when the key cannot be encoded.
QString publicHex(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // With a null pointer OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    const int n = i2d_PUBKEY(key, &der);
    if (n <= 0)
        return {};
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(der), n).toHex());
    OPENSSL_free(der);
    return hex;
}

int keygen(const QString& path, int bits)
{
    // Also catches a size that is not a number, since main's toInt() turns that into 0.
    if (bits < 2048 || bits > 4096)
        return fail(QStringLiteral("the key size must be 2048 to 4096 bits"));
    if (QFileInfo::exists(path))
        return fail(path + QStringLiteral(" exists; not overwriting a key"));
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!key)
        return fail(QStringLiteral("no key could be made"));
    // The "x" makes the opening fail if the file has appeared since the check above, so an
    // existing key is not overwritten in that gap either.
    std::FILE* out = std::fopen(QFile::encodeName(path).constData(), "wx");
    if (!out) {
        EVP_PKEY_free(key);
        return fail(QStringLiteral("cannot write ") + path);
    }
    // Done while the file is still empty, before any part of the key is written.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // No cipher is passed, so the key is stored unencrypted and signing needs no passphrase.
    const bool ok = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    if (!ok) {
        EVP_PKEY_free(key);
        return fail(QStringLiteral("cannot write ") + path);
    }
    // Printed only once the private key is written, so a public key is not given out for a key
    // that could not be stored.
    std::printf("%s\n", qPrintable(publicHex(key)));
    EVP_PKEY_free(key);
    return 0;
}

int pack(const QString& folder, const QString& archive)
{
    const QFileInfo info(folder);
    if (!info.isDir())
        return fail(folder + QStringLiteral(" is not a folder"));
    // Made absolute because zip runs in another working directory, where a relative path would
    // point elsewhere.
    const QString target = QFileInfo(archive).absoluteFilePath();
    // zip adds to an archive that already exists; without this, files dropped from the program
    // would stay in it.
    QFile::remove(target);
    QProcess zip;
    // Run from the parent folder so that the entries start with the folder's own name:
    // /build/reader is packed from /build as "reader/...".
    zip.setWorkingDirectory(info.absolutePath());
    zip.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Quiet, recursive, and with symbolic links stored as links instead of as copies of their
    // targets.
    zip.start(QStringLiteral("zip"), {QStringLiteral("-qry"), target, info.fileName(), QStringLiteral("-x"),
                                      QStringLiteral("*.DS_Store")});
    // -1 waits without a time limit, as a large folder may take long. The call also returns false
    // when zip could not be started at all.
    if (!zip.waitForFinished(-1) || zip.exitCode() != 0)
        return fail(QStringLiteral("zip failed"));
    std::printf("MD5 %s\nSHA256 %s\n", qPrintable(HashOfFile(target)), qPrintable(Sha256OfFile(target)));
    return 0;
}

// Null when the file cannot be opened or holds no readable PEM key; otherwise the caller must free
// the key.
EVP_PKEY* readPrivateKey(const QString& path)
{
    std::FILE* in = std::fopen(QFile::encodeName(path).constData(), "r");
    if (!in)
        return nullptr;
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    return key;
}

// What the archive's entries unpack to, as the reader counts it; -1 when unreadable.
qint64 unpackedSize(const QString& path)
{
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    qint64 total = -1;
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 64 * 1024) == ARCHIVE_OK) {
        total = 0;
        archive_entry* entry = nullptr;
        int r = ARCHIVE_OK;
        while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
            // Only sizes stated in the entry headers are added, and nothing is extracted. An entry
            // without a stated size counts as nothing.
            if (archive_entry_size_is_set(entry))
                total += archive_entry_size(entry);
            archive_read_data_skip(a);
        }
        // The loop has to end at the archive's regular end. If reading breaks off after, say,
        // three entries, their partial sum is thrown away and the result is -1.
        if (r != ARCHIVE_EOF)
            total = -1;
    }
    archive_read_free(a);
    return total;
}

// Goes through every release first, then signs, checks the signature, and writes last. Any failure
// before the writing leaves an existing document untouched.
int sign(const QString& keyPath, const QString& releasesPath, const QString& documentPath, int expiresDays)
{
    QFile f(releasesPath);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + releasesPath);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (!doc.isArray())
        return fail(releasesPath + QStringLiteral(" is not a JSON list of releases: ") + error.errorString());
    // Archive names in "File" are taken relative to the release list, not to the folder the
    // command is run from.
    const QDir base = QFileInfo(releasesPath).absoluteDir();
    QJsonArray releases;
    for (const QJsonValue& v : doc.array()) {
        QJsonObject release = v.toObject();
        for (const QString& key : kBinaryKeys) {
            // A release need not have a build for every platform key; absent ones are skipped.
            if (!release.value(key).isObject())
                continue;
            QJsonObject build = release.value(key).toObject();
            // A build without "File" keeps the values written in the list; none of them is
            // recomputed here.
            if (build.contains(QStringLiteral("File"))) {
                const QString file = base.absoluteFilePath(build.value(QStringLiteral("File")).toString());
                const QString md5 = HashOfFile(file);
                // An empty hash means the archive could not be read, so this doubles as the check
                // that the file exists.
                if (md5.isEmpty())
                    return fail(QStringLiteral("cannot read ") + file);
                // Never publish an archive the reader would refuse.
                if (const QString problem = ArchiveProblem(file); !problem.isEmpty())
                    return fail(file + QStringLiteral(": ") + problem);
                build.insert(QStringLiteral("Hash"), md5);
                build.insert(QStringLiteral("SHA256"), Sha256OfFile(file));
                // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53, far
                // above any archive size.
                build.insert(QStringLiteral("Size"), double(QFileInfo(file).size()));
                build.insert(QStringLiteral("UnpackedSize"), double(unpackedSize(file)));
                build.remove(QStringLiteral("File"));
            }
            // `build` is a copy of the JSON object, so the changes count only once it is put back.
            release.insert(key, build);
        }
        // Replaces an "Expires" already in the list. With 0 days it is removed instead, so that
        // the document really has no expiry, whatever the list said.
        if (expiresDays > 0)
            release.insert(QStringLiteral("Expires"),
                           QDateTime::currentDateTimeUtc().addDays(expiresDays).toString(Qt::ISODate));
        else
            release.remove(QStringLiteral("Expires"));
        // Parsed only now, with the computed fields and the expiry in place, so the check sees the
        // release exactly as it will be published. One invalid release stops the whole document.
        const UpdateInformation info = UpdateInformation::FromJSON(release);
        if (!info.IsValid())
            return fail(QStringLiteral("release %1: %2").arg(info.Version, info.InvalidReason()));
        releases.append(release);
    }
    // The signature covers exactly these bytes, and the same bytes go into the document.
    // Formatting the JSON anew afterwards, even just its spaces, would make the signature fail.
    const QByteArray data = QJsonDocument(releases).toJson(QJsonDocument::Indented);

    EVP_PKEY* key = readPrivateKey(keyPath);
    if (!key)
        return fail(QStringLiteral("cannot read the private key ") + keyPath);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = 0;
    QByteArray signature;
    // RSA with SHA-256 and PKCS#1 v1.5 padding. The call without an output buffer only asks for
    // the greatest length the signature can have.
    bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
    if (ok) {
        signature.resize(qsizetype(length));
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                            reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
        // The second call has put the real length into `length`; any unused rest of the buffer
        // must not reach the hex text.
        signature.resize(qsizetype(length));
    }
    // Taken while the key still exists, for the check after it has been freed.
    const QString keyHex = publicHex(key);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok)
        return fail(QStringLiteral("signing failed"));
    // One line with the marker and the hex signature, then the signed data. The marker with its
    // space is 5 characters long, which verify cuts off again with mid(5).
    const QByteArray document = "PUPD " + signature.toHex() + "\n" + data;
    // Never publish what the reader would refuse.
    if (!VerifySignature(data, signature.toHex(), keyHex))
        return fail(QStringLiteral("the key is not one the reader accepts: ") + PublicKeyProblem(keyHex));
    QFile out(documentPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(document) != document.size())
        return fail(QStringLiteral("cannot write ") + documentPath);
    std::printf("signed %lld release(s) into %s\n", static_cast<long long>(releases.size()), qPrintable(documentPath));
    return 0;
}

// Returns 0 only if the marker, key and signature are good and the releases can be read. The
// releases are parsed last, so data with a bad signature is never interpreted.
int verify(QString keyHex, const QString& documentPath)
{
    if (keyHex.startsWith(QLatin1Char('@'))) {
        QFile k(keyHex.mid(1));
        if (!k.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read ") + keyHex.mid(1));
        // Trimmed because keygen ends its output with a newline, so a file made by redirecting
        // that output works as it is.
        keyHex = QString::fromLatin1(k.readAll()).trimmed();
    }
    QFile f(documentPath);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read ") + documentPath);
    const SplitDocument doc = SplitUpdateDocument(f.readAll());
    if (!doc.signatureLine.startsWith("PUPD "))
        return fail(UpdateLocale::kErrorIncorrectPacketMarker);
    if (const QString problem = PublicKeyProblem(keyHex); !problem.isEmpty())
        return fail(problem);
    if (!VerifySignature(doc.data, doc.signatureLine.mid(5), keyHex))
        return fail(UpdateLocale::kErrorIncorrectPacketSignature);
    SelectionSettings everything;
    everything.DryRun = true;
    try {
        const Selection s = SelectReleases(doc.data, everything);
        std::printf("signature good; %zu release(s) with a Linux build:\n", s.offered.size());
        // An invalid release is listed with its reason but does not change the exit code.
        for (const UpdateInformation& u : s.offered)
            std::printf("  %s%s\n", qPrintable(u.Version), u.IsValid() ? "" : qPrintable(QStringLiteral(" (") + u.InvalidReason() + ")"));
    } catch (const UpdaterException& e) {
        return fail(UpdateLocale::kErrorBadUpdateData + QStringLiteral(" - ") + e.message());
    }
    return 0;
}

}  // namespace

// Picks the command by its name and exact number of arguments; anything else, including no
// arguments, prints the usage and returns 2. Failed commands return 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments().mid(1);
    const QString command = a.value(0);
    if (command == QLatin1String("keygen") && (a.size() == 2 || a.size() == 3))
        return keygen(a[1], a.size() == 3 ? a[2].toInt() : 2048);
    if (command == QLatin1String("pack") && a.size() == 3)
        return pack(a[1], a[2]);
    if (command == QLatin1String("sign") && a.size() == 4)
        return sign(a[1], a[2], a[3], 30);
    // The option is recognised only directly after "sign"; the three paths then move up to
    // positions 3 to 5.
    if (command == QLatin1String("sign") && a.size() == 6 && a[1] == QLatin1String("--expires-days")) {
        bool ok = false;
        // `ok` tells a typed 0, which means no expiry, from text that is not a number and also
        // converts to 0.
        const int days = a[2].toInt(&ok);
        if (!ok || days < 0)
            return fail(QStringLiteral("--expires-days takes a whole number of days (0: no expiry)"));
        return sign(a[3], a[4], a[5], days);
    }
    if (command == QLatin1String("verify") && a.size() == 3)
        return verify(a[1], a[2]);
    std::fprintf(stderr,
                 "usage: pellindrow-release keygen KEY.pem [BITS]\n"
                 "       pellindrow-release pack PROGRAM_FOLDER ARCHIVE.zip\n"
                 "       pellindrow-release sign [--expires-days N] KEY.pem RELEASES.json DOCUMENT\n"
                 "       pellindrow-release verify PUBLIC_KEY_HEX|@FILE DOCUMENT\n");
    return 2;
}
