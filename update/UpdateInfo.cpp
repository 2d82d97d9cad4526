/*
 * Holds the data side of updating: reading and comparing versions, turning releases to and from
 * JSON, checking the document's signature and choosing what to offer. A document is split by
 * SplitUpdateDocument, its second part is proved by VerifySignature, and SelectReleases then
 * parses and filters it. ParseVersion is the basis for the version rules, and its strict form
 * decides what counts as a version throughout. Malformed update data is reported with
 * UpdaterException, while unreadable local files simply give empty results. Small files for
 * preferences and the highest version run are replaced whole on saving.
 */
#include "update/UpdateInfo.h"

#include "update/HttpsSocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>

#include <unistd.h>

namespace pellindrow::Updater {

// ---------------------------------------------------------------- versions

std::optional<Version> ParseVersion(const QString& version)
{
    // Nine digits at most, so every number fits an int and none is cut short silently.
    static const QRegularExpression form(
        QStringLiteral("\\A(\\d{1,9})(?:\\.(\\d{1,9}))?(?:\\.(\\d{1,9}))?(?:([dab])(\\d{1,9})|\\x20\\((\\d{1,9})\\))?\\z"),
        QRegularExpression::CaseInsensitiveOption);
    // Accepts "2", "2.1", "2.1.3", "2.1b5" and "2.1 (7)", letters in either case. A fourth part,
    // surrounding spaces or a letter without a number is refused.
    const QRegularExpressionMatch m = form.match(version);
    if (!m.hasMatch())
        return std::nullopt;
    Version v;
    // Parts left out count as zero, so "2" and "2.0.0" compare as equal.
    for (int i = 0; i < 3; ++i)
        v.parts[i] = m.captured(i + 1).isEmpty() ? 0 : m.captured(i + 1).toInt();
    const QString letter = m.captured(4).toLower();
    if (!letter.isEmpty()) {
        // The codes follow the sorting order: d, a, b, then 3 for a version without a letter.
        // CompareVersions relies on this.
        v.stage = letter == QLatin1String("d") ? 0 : letter == QLatin1String("a") ? 1 : 2;
        v.number = m.captured(5).toInt();
    } else {
        v.stage = 3;
        // The number in parentheses ranks versions that are otherwise the same: "2.1 (7)" is above
        // "2.1".
        v.number = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    }
    return v;
}

// The first difference decides, from the major number down to the last one. "1.10" is above "1.9"
// because parts compare as numbers, and "2.0b5" is below "2.0" because stage 2 is below 3.
int CompareVersions(const Version& a, const Version& b)
{
    for (int i = 0; i < 3; ++i)
        if (a.parts[i] != b.parts[i])
            return a.parts[i] < b.parts[i] ? -1 : 1;
    if (a.stage != b.stage)
        return a.stage < b.stage ? -1 : 1;
    if (a.number != b.number)
        return a.number < b.number ? -1 : 1;
    return 0;
}

namespace {

// For places where a malformed version must stop the work instead of passing for some default.
Version parseOrThrow(const QString& version)
{
    const std::optional<Version> v = ParseVersion(version);
    if (!v)
        throw UpdaterException(QStringLiteral("Version is not properly formatted: ") + version,
                               QStringLiteral("Updater.VersionToDouble"));
    return *v;
}

}  // namespace

// Throws UpdaterException when either text is malformed; test with IsVersionWellFormed first where
// that is not wanted.
int CompareVersions(const QString& a, const QString& b)
{
    return CompareVersions(parseOrThrow(a), parseOrThrow(b));
}

bool IsVersionWellFormed(const QString& version)
{
    return ParseVersion(version).has_value();
}

// A malformed version gives 3, the same as a final release, so this does not tell whether the text
// is valid.
int StageCodeOf(const QString& version)
{
    const std::optional<Version> v = ParseVersion(version);
    return v ? v->stage : 3;
}

double VersionToDouble(const QString& version)
{
    // Empty text gives zero, while other malformed text throws.
    if (version.isEmpty())
        return 0;
    const Version v = parseOrThrow(version);
    static constexpr double kStage[] = {0, 0.1, 0.2, 0.4};
    // "2.1.3b5" becomes 2001003.2005: 2001003 for the parts, 0.2 for b and 0.0005 for the number.
    // The order matches CompareVersions only while minor, fix and the last number stay below 1000;
    // a1000 would add up to the same as b0.
    return (double(v.parts[0]) * 1000 + v.parts[1]) * 1000 + v.parts[2] + kStage[v.stage] + v.number / 10000.0;
}

// The counterpart of ParseVersion: 2, 1, 0, 2, 5 give "2.1b5" and 2, 1, 3, 3, 7 give "2.1.3 (7)".
// A fix of zero is left out, and a stage outside 0 to 3 adds nothing.
QString VersionStringFor(int major, int minor, int fix, int stage, int nonRelease)
{
    QString v = QStringLiteral("%1.%2").arg(major).arg(minor);
    if (fix > 0)
        v += QStringLiteral(".%1").arg(fix);
    if (stage == 3) {
        if (nonRelease > 0)
            v += QStringLiteral(" (%1)").arg(nonRelease);
    } else if (stage >= 0 && stage <= 2) {
        // The letters stand in the order of ParseVersion's stage codes and must change together
        // with them.
        v += QLatin1Char("dab"[stage]) + QString::number(nonRelease);
    }
    return v;
}

QString AppVersionString()
{
    // The build's own version (the project's), so a reader never takes the release it
    // runs, or an older one, for an update.
    static const QString version = [] {
        const QString v = QStringLiteral(PELLINDROW_VERSION);
        // Checked once, in builds with assertions on, since parseOrThrow would throw on a
        // malformed version at each comparison.
        Q_ASSERT(IsVersionWellFormed(v));
        return v;
    }();
    return version;
}

// ---------------------------------------------------------------- releases

QString BinaryInformation::InvalidReason() const
{
    // Collects the names of all missing fields, each with its own leading space, so one message
    // shows the lot. An empty result means the build is complete; a missing SHA256 is not counted
    // here.
    QString reason;
    if (Hash.isEmpty())
        reason += QStringLiteral(" Hash");
    if (URL.isEmpty())
        reason += QStringLiteral(" URL");
    if (IsExecutableNameRequired && ExecutableName.isEmpty())
        reason += QStringLiteral(" Executable Name");
    return reason.isEmpty() ? QString() : UpdateLocale::kMissingReason + reason;
}

BinaryInformation BinaryInformation::FromJSON(const QJsonObject& o, bool executableNameRequired)
{
    BinaryInformation b;
    b.URL = o.value(QLatin1String("URL")).toString();
    b.Hash = o.value(QLatin1String("Hash")).toString();
    b.SHA256 = o.value(QLatin1String("SHA256")).toString();
    b.ExecutableName = o.value(QLatin1String("ExecutableName")).toString();
    b.IsExecutableNameRequired = executableNameRequired;
    // A size that is not a whole number of bytes counts as not declared.
    auto bytes = [&](const char* name) -> qint64 {
        const QJsonValue v = o.value(QLatin1String(name));
        const double d = v.toDouble(-1);
        // Up to 9.0e15, just under 2 to the power of 53, a double holds whole numbers exactly, so
        // the cast loses nothing. 12.5, a negative number or the text "100" gives -1, as does a
        // missing field.
        return v.isDouble() && d >= 0 && d <= 9.0e15 && d == std::floor(d) ? qint64(d) : -1;
    };
    b.Size = bytes("Size");
    b.UnpackedSize = bytes("UnpackedSize");
    return b;
}

QJsonObject BinaryInformation::ConvertToJSON() const
{
    QJsonObject o{{QStringLiteral("URL"), URL}, {QStringLiteral("Hash"), Hash},
                  {QStringLiteral("ExecutableName"), ExecutableName}};
    if (!SHA256.isEmpty())
        o.insert(QStringLiteral("SHA256"), SHA256);
    // An undeclared size is left out, and FromJSON then reads it back as -1.
    if (Size >= 0)
        o.insert(QStringLiteral("Size"), double(Size));
    if (UnpackedSize >= 0)
        o.insert(QStringLiteral("UnpackedSize"), double(UnpackedSize));
    return o;
}

// Returns a pointer into mBinaries, or null when the release has no such build. It must not be
// used after the release is changed or gone.
const BinaryInformation* UpdateInformation::PlatformBinary32bit() const
{
    auto it = mBinaries.find(QStringLiteral("LinuxBinary"));
    return it == mBinaries.end() ? nullptr : &it->second;
}

const BinaryInformation* UpdateInformation::PlatformBinary64bit() const
{
    auto it = mBinaries.find(QStringLiteral("LinuxBinary64bit"));
    return it == mBinaries.end() ? nullptr : &it->second;
}

const BinaryInformation* UpdateInformation::PlatformBinaryAny() const
{
    // The 32-bit build is preferred when both exist; the 64-bit one is the fallback.
    if (const BinaryInformation* b = PlatformBinary32bit())
        return b;
    return PlatformBinary64bit();
}

QImage UpdateInformation::Image() const
{
    if (mImageLoaded)
        return mImage;
    // Set before the fetch, so a failed or empty download is not tried again and a later call
    // returns the same empty picture. The first call waits for the network.
    mImageLoaded = true;
    const QString address = ImageURL.trimmed();
    if (address.isEmpty())
        return mImage;
    HTTPSSocket socket;
    const HTTPSSocket::Response r = socket.Get(address, 5);
    // An error page is not a picture, even when it decodes as one.
    if (r.errorCode == 0 && r.status >= 200 && r.status < 300)
        mImage = QImage::fromData(r.body);
    return mImage;
}

// Returns the first problem found, or empty text for a valid release: version, then name, then the
// builds.
QString UpdateInformation::InvalidReason() const
{
    if (!IsVersionWellFormed(Version))
        return UpdateLocale::kVersionMustBeInFormReason;
    if (AppName.isEmpty())
        return UpdateLocale::kMissingAppNameReason;
    for (const auto& [key, binary] : mBinaries) {
        const QString why = binary.InvalidReason();
        if (why.isEmpty())
            continue;
        // The platform shown comes from the start of the key; a key with neither prefix is called
        // Linux.
        const QString platform = key.startsWith(QLatin1String("Windows")) ? QStringLiteral("Windows")
                                 : key.startsWith(QLatin1String("Mac"))   ? QStringLiteral("Mac")
                                                                          : QStringLiteral("Linux");
        return platform + QLatin1Char(' ') + UpdateLocale::kBinaryInfoInvalidReason + QStringLiteral(": ") + why;
    }
    return {};
}

UpdateInformation UpdateInformation::FromJSON(const QJsonObject& o)
{
    UpdateInformation u;
    // A missing field or one of another type leaves the default untouched. Numbers are accepted as
    // text, but a number written 2.10 arrives as "2.1", so such a version has to be a string in
    // the document.
    auto text = [&](const char* name, QString& field) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (v.isString())
            field = v.toString();
        else if (v.isDouble())
            field = QString::number(v.toDouble());
    };
    auto boolean = [&](const char* name, bool& field) {
        const QJsonValue v = o.value(QLatin1String(name));
        if (v.isBool())
            field = v.toBool();
    };
    text("AppName", u.AppName);
    text("Version", u.Version);
    text("MinimumRequiredVersion", u.MinimumRequiredVersion);
    text("ReleaseNotes", u.ReleaseNotes);
    boolean("RequiresPayment", u.RequiresPayment);
    text("ImageURL", u.ImageURL);
    boolean("UseTransparency", u.UseTransparency);
    text("Expires", u.Expires);
    for (const QString& key : kBinaryKeys) {
        const QJsonValue v = o.value(key);
        // Builds for the Mac may leave out the executable's name; the others are invalid without
        // it.
        if (v.isObject())
            u.mBinaries[key] = BinaryInformation::FromJSON(v.toObject(), !key.startsWith(QLatin1String("Mac")));
    }
    return u;
}

QJsonObject UpdateInformation::ConvertToJSON() const
{
    QJsonObject o{{QStringLiteral("AppName"), AppName},
                  {QStringLiteral("Version"), Version},
                  {QStringLiteral("MinimumRequiredVersion"), MinimumRequiredVersion},
                  {QStringLiteral("ReleaseNotes"), ReleaseNotes},
                  {QStringLiteral("RequiresPayment"), RequiresPayment},
                  {QStringLiteral("ImageURL"), ImageURL},
                  {QStringLiteral("UseTransparency"), UseTransparency}};
    if (!Expires.isEmpty())
        o.insert(QStringLiteral("Expires"), Expires);
    for (const auto& [key, binary] : mBinaries)
        o.insert(key, binary.ConvertToJSON());
    return o;
}

// ---------------------------------------------------------------- the document

SplitDocument SplitUpdateDocument(const QByteArray& body)
{
    // Everything up to the first CR, LF or CR LF, and every byte after it.
    const qsizetype cr = body.indexOf('\r');
    const qsizetype lf = body.indexOf('\n');
    qsizetype brk = -1;
    // Whichever break comes first ends the line. A lone CR counts too, so a later LF stays part of
    // the data.
    if (cr >= 0 && (lf < 0 || cr < lf))
        brk = cr;
    else
        brk = lf;
    // Without a break everything is the signature line and the data is empty.
    if (brk < 0)
        return {body, {}};
    qsizetype after = brk + 1;
    // CR LF is one break. In "PUPD ab", CR, LF, "[]" the CR is at 7, so the data starts at 9, not
    // 8; a stray LF in front would change the signed bytes.
    if (body[brk] == '\r' && after < body.size() && body[after] == '\n')
        ++after;
    return {body.left(brk), body.mid(after)};
}

namespace {

// Frees the key on whichever return path is taken, including the early ones.
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Returns null and fills in the problem when the key cannot be used; on success the problem is
// left alone.
Pkey ReadPublicKey(const QString& publicKeyHex, QString* problem)
{
    const QByteArray hex = publicKeyHex.trimmed().toLatin1();
    static const QRegularExpression hexOnly(QStringLiteral("\\A(?:[0-9A-Fa-f]{2})+\\z"));
    // fromHex() skips characters that are not hexadecimal, so the text has to be checked
    // beforehand or a mistyped key would turn into different bytes.
    if (!hexOnly.match(QString::fromLatin1(hex)).hasMatch()) {
        *problem = QStringLiteral("the key is not hexadecimal text");
        return nullptr;
    }
    const QByteArray der = QByteArray::fromHex(hex);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    Pkey key(d2i_PUBKEY(nullptr, &p, der.size()));
    // Two DER layouts are accepted: the general public-key form first, then the bare RSA one. Each
    // must use up all the bytes, so a key with something appended is refused.
    if (!key || p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) {
        // Decoding moves the pointer, so the second attempt has to start from the first byte
        // again.
        p = reinterpret_cast<const unsigned char*>(der.constData());
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der.size()));
        if (key && p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
            key.reset();
    }
    // The general form can hold other kinds of key as well, hence the type check.
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
        *problem = QStringLiteral("the key is not an RSA public key in DER form");
        return nullptr;
    }
    const int bits = EVP_PKEY_bits(key.get());
    if (bits < 2048 || bits > 4096) {
        *problem = QStringLiteral("the key has %1 bits; 2048 to 4096 are accepted").arg(bits);
        return nullptr;
    }
    return key;
}

}  // namespace

QString PublicKeyProblem(const QString& publicKeyHex)
{
    // Empty text means the key is usable. Using the same reader as VerifySignature keeps the two
    // in agreement.
    QString problem;
    ReadPublicKey(publicKeyHex, &problem);
    return problem;
}

// Checks an RSA signature with PKCS #1 v1.5 padding over the SHA-256 of the data. An unusable key,
// malformed hexadecimal and an OpenSSL error all give false, just like a wrong signature.
bool VerifySignature(const QByteArray& data, const QByteArray& hexSignature, const QString& publicKeyHex)
{
    QString problem;
    Pkey key = ReadPublicKey(publicKeyHex, &problem);
    if (!key)
        return false;
    static const QRegularExpression hexOnly(QStringLiteral("\\A(?:[0-9A-Fa-f]{2})+\\z"));
    // The signature is not trimmed, so even a space at the end of the line makes it fail.
    if (!hexOnly.match(QString::fromLatin1(hexSignature)).hasMatch())
        return false;
    const QByteArray signature = QByteArray::fromHex(hexSignature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    EVP_PKEY_CTX* pctx = nullptr;
    // The steps must run in this order: the first one creates pctx, which the padding call needs.
    // Each is compared with 1 because OpenSSL may return a negative number for an error, which
    // would otherwise count as true.
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
    // Reached on success and failure alike. pctx belongs to ctx and must not be freed separately.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// ---------------------------------------------------------------- selection

namespace {

const QString kSelectionLocation = QStringLiteral("Updater.UpdateChecker.ProcessUpdateData");

// "2025-01-31T12:00:00Z": UTC, to the second.
QDateTime readExpiry(const QString& text)
{
    // The pattern fixes the form, as Qt's ISO reader accepts looser ones; the reader then rejects
    // impossible dates such as 30 February, giving an invalid time.
    static const QRegularExpression form(QStringLiteral("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\z"));
    if (!form.match(text).hasMatch())
        return {};
    return QDateTime::fromString(text, Qt::ISODate);
}

}  // namespace

// Works in two passes: the first reads and checks all releases and finds the expiry, the second
// picks what to offer. An error in the first therefore throws before anything is selected. Offered
// releases keep the document's order.
Selection SelectReleases(const QByteArray& data, const SelectionSettings& settings)
{
    Selection s;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw UpdaterException(error.errorString(), kSelectionLocation);
    if (!doc.isArray())
        throw UpdaterException(QStringLiteral("the data is not a list of releases"), kSelectionLocation);
    std::vector<UpdateInformation> releases;
    QDateTime expiry;
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject())
            throw UpdaterException(QStringLiteral("a release is not an object"), kSelectionLocation);
        releases.push_back(UpdateInformation::FromJSON(element.toObject()));
        const UpdateInformation& release = releases.back();
        // Every version is read strictly, offered or not: a document that gets one wrong
        // is not trusted for the others either.
        parseOrThrow(release.Version);
        // No minimum is allowed, but one that is given must be well formed.
        if (!release.MinimumRequiredVersion.isEmpty())
            parseOrThrow(release.MinimumRequiredVersion);
        if (!release.Expires.isEmpty()) {
            const QDateTime at = readExpiry(release.Expires);
            if (!at.isValid())
                throw UpdaterException(QStringLiteral("the expiry is not a UTC time (YYYY-MM-DDThh:mm:ssZ): ") +
                                           release.Expires,
                                       kSelectionLocation);
            // The earliest expiry counts for the whole document: with one release expiring in
            // March and another in June, nothing is offered from March on.
            if (!expiry.isValid() || at < expiry)
                expiry = at;
        }
    }
    // An old signed document replayed by someone else is refused once it has expired.
    const QDateTime now = settings.Now.isValid() ? settings.Now : QDateTime::currentDateTimeUtc();
    // The moment of expiry itself is already too late, and dry runs are held to this too.
    if (expiry.isValid() && now >= expiry)
        throw UpdaterException(QStringLiteral("the update data expired at ") + expiry.toString(Qt::ISODate),
                               kSelectionLocation);

    const Version running = parseOrThrow(settings.RunningVersion);
    // Empty or malformed text sets no lower limit here, while a malformed running version throws.
    const std::optional<Version> highest = ParseVersion(settings.HighestVersionRun);
    bool anyRequired = false;
    for (UpdateInformation& release : releases) {
        const BinaryInformation* build =
            settings.Allow32bitTo64bitUpdates ? release.PlatformBinaryAny() : release.PlatformBinarySameBitness();
        // Passes over releases without a fitting build or below the wanted stage: AllowedStage 2
        // lets b versions and final ones through.
        if (!build || release.StageCode() < settings.AllowedStage)
            continue;
        // With 2.0 running and 2.3 the highest ever run, 2.2 is passed over although it is newer
        // than 2.0; 2.3 itself may be offered again.
        const Version version = parseOrThrow(release.Version);
        // Only forward: above the running release, and never below one that has run.
        if (!settings.DryRun &&
            (CompareVersions(version, running) <= 0 || (highest && CompareVersions(version, *highest) < 0)))
            continue;
        // With 2.0 running, a minimum of 2.1 makes the release required and a minimum of 2.0 does
        // not. In a dry run any minimum does, so that case can be tried out.
        const bool required = !release.MinimumRequiredVersion.isEmpty() &&
                              (settings.DryRun || CompareVersions(running, parseOrThrow(release.MinimumRequiredVersion)) < 0);
        // A required release is shown even when the operator chose to ignore its version.
        const bool hidden = !required && settings.HonorIgnored &&
                            settings.IgnoreVersionsPref.contains(release.Version, Qt::CaseInsensitive);
        if (hidden) {
            // Holds only if nothing is offered in the end; the last step replaces it otherwise.
            s.result = ResultOnlyIgnored;
            continue;
        }
        anyRequired = anyRequired || required;
        // The release is emptied by the move, and build pointed into it, so neither may be used
        // after this.
        s.offered.push_back(std::move(release));
    }
    if (!s.offered.empty())
        s.result = anyRequired ? ResultRequiredUpdate : ResultUpdate;
    return s;
}

// ---------------------------------------------------------------- the highest version run

QString LoadHighestVersionRun(const QString& file)
{
    // A missing file, like malformed contents, gives empty text, which means that no version is
    // known.
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // 64 bytes are ample: the longest well-formed version has 41 characters.
    const QString version = QString::fromUtf8(f.read(64)).trimmed();
    return IsVersionWellFormed(version) ? version : QString();
}

bool RecordVersionRun(const QString& file, const QString& version)
{
    const std::optional<Version> v = ParseVersion(version);
    if (!v)
        return false;
    const std::optional<Version> known = ParseVersion(LoadHighestVersionRun(file));
    // The record only rises. Running the same or an older version leaves the file alone and still
    // counts as success.
    if (known && CompareVersions(*v, *known) <= 0)
        return true;
    // QSaveFile does not create folders, so the file's folder has to exist first.
    QDir().mkpath(QFileInfo(file).absolutePath());
    // QSaveFile writes aside and renames; the sync makes a cut leave the old or the new.
    QSaveFile out(file);
    // flush() must come before the sync, which only covers what has left Qt's own buffer.
    // Returning early leaves the old file in place, as nothing is renamed without commit().
    if (!out.open(QIODevice::WriteOnly) || out.write(version.toUtf8() + '\n') < 0 || !out.flush())
        return false;
    ::fsync(out.handle());
    return out.commit();
}

// ---------------------------------------------------------------- preferences

QStringList LoadIgnoredVersions(const QString& prefFile)
{
    QFile f(prefFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    QStringList versions;
    // Broken JSON or a missing entry yields an empty array here, and entries that are not text are
    // skipped.
    for (const QJsonValue& v : doc.object().value(QLatin1String("IgnoreVersionsPref")).toArray())
        if (v.isString())
            versions.append(v.toString());
    return versions;
}

bool SaveIgnoredVersions(const QString& prefFile, const QStringList& versions)
{
    QSaveFile f(prefFile);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject o{{QStringLiteral("IgnoreVersionsPref"), QJsonArray::fromStringList(versions)}};
    f.write(QJsonDocument(o).toJson(QJsonDocument::Indented));
    // The result of write() need not be checked: QSaveFile remembers a failed write, and commit()
    // then returns false and keeps the old file.
    return f.commit();
}

// ---------------------------------------------------------------- release notes

NotesAddress SplitNotesAddress(const QString& notes)
{
    // The address may stand alone on the first line or inside an HTML comment at the start. The
    // (?| group numbers both alternatives alike, so capture 1 is the address and capture 2 the
    // remaining notes whichever one matched.
    static const QRegularExpression form(
        QStringLiteral("\\A\\x20*(?|(?:(http[^\\s]+)\\x20*(?:\\R|\\z))|(?:<!--\\s*(http[^\\s]*)\\s*-->))([\\s\\S]*)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(notes);
    // Notes without an address give a default result, and the caller still has the full text.
    if (!m.hasMatch())
        return {};
    return {true, m.captured(1), m.captured(2)};
}

QString MetaCharset(const QByteArray& page)
{
    static const QRegularExpression meta(QStringLiteral("<meta charset *= *[\"']([^\"']+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    // Latin-1 turns each byte into one character, so the page can be searched before its encoding
    // is known. The value must be in quotes; without a match the result is empty.
    return meta.match(QString::fromLatin1(page)).captured(1);
}

}  // namespace pellindrow::Updater
