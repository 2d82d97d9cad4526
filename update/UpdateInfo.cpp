#include "update/UpdateInfo.h"

#include "update/HttpsSocket.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

namespace pellindrow::Updater {

// ---------------------------------------------------------------- versions

bool IsVersionWellFormed(const QString& version)
{
    static const QRegularExpression form(QStringLiteral("\\A\\d+(\\.\\d+){0,2}(?:[dab]\\d+|\\x20\\(\\d+\\))?\\z"),
                                         QRegularExpression::CaseInsensitiveOption);
    return form.match(version).hasMatch();
}

int StageCodeOf(const QString& version)
{
    for (QChar c : version) {
        if (c == QLatin1Char('d'))
            return 0;
        if (c == QLatin1Char('a'))
            return 1;
        if (c == QLatin1Char('b'))
            return 2;
    }
    return 3;
}

double VersionToDouble(const QString& version)
{
    if (version.isEmpty())
        return 0;
    static const QRegularExpression form(QStringLiteral("^([\\d.]+)(?|([dab])(\\d+)|( )\\((\\d+)\\))?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(version);
    if (!m.hasMatch())
        throw UpdaterException(QStringLiteral("Version is not properly formatted: ") + version,
                               QStringLiteral("Updater.VersionToDouble"));
    QStringList parts = m.captured(1).split(QLatin1Char('.'));
    while (parts.size() < 3)
        parts.append(QStringLiteral("0"));
    double value = (parts[0].toDouble() * 1000 + parts[1].toDouble()) * 1000 + parts[2].toDouble();
    const QString stage = m.captured(2).toLower();
    if (stage == QLatin1String("d"))
        value += 0;
    else if (stage == QLatin1String("a"))
        value += 0.1;
    else if (stage == QLatin1String("b"))
        value += 0.2;
    else
        value += 0.4;
    value += m.captured(3).toDouble() / 10000;
    return value;
}

QString VersionStringFor(int major, int minor, int fix, int stage, int nonRelease)
{
    QString v = QStringLiteral("%1.%2").arg(major).arg(minor);
    if (fix > 0)
        v += QStringLiteral(".%1").arg(fix);
    if (stage == 3) {
        if (nonRelease > 0)
            v += QStringLiteral(" (%1)").arg(nonRelease);
    } else if (stage >= 0 && stage <= 2) {
        v += QLatin1Char("dab"[stage]) + QString::number(nonRelease);
    }
    return v;
}

QString AppVersionString()
{
    // This build: 1.0, a release.
    return VersionStringFor(1, 0, 0, 3, 0);
}

// ---------------------------------------------------------------- releases

QString BinaryInformation::InvalidReason() const
{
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
    return b;
}

QJsonObject BinaryInformation::ConvertToJSON() const
{
    QJsonObject o{{QStringLiteral("URL"), URL}, {QStringLiteral("Hash"), Hash},
                  {QStringLiteral("ExecutableName"), ExecutableName}};
    if (!SHA256.isEmpty())
        o.insert(QStringLiteral("SHA256"), SHA256);
    return o;
}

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
    if (const BinaryInformation* b = PlatformBinary32bit())
        return b;
    return PlatformBinary64bit();
}

QImage UpdateInformation::Image() const
{
    if (mImageLoaded)
        return mImage;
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
    for (const QString& key : kBinaryKeys) {
        const QJsonValue v = o.value(key);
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
    if (cr >= 0 && (lf < 0 || cr < lf))
        brk = cr;
    else
        brk = lf;
    if (brk < 0)
        return {body, {}};
    qsizetype after = brk + 1;
    if (body[brk] == '\r' && after < body.size() && body[after] == '\n')
        ++after;
    return {body.left(brk), body.mid(after)};
}

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey ReadPublicKey(const QString& publicKeyHex, QString* problem)
{
    const QByteArray hex = publicKeyHex.trimmed().toLatin1();
    static const QRegularExpression hexOnly(QStringLiteral("\\A(?:[0-9A-Fa-f]{2})+\\z"));
    if (!hexOnly.match(QString::fromLatin1(hex)).hasMatch()) {
        *problem = QStringLiteral("the key is not hexadecimal text");
        return nullptr;
    }
    const QByteArray der = QByteArray::fromHex(hex);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    Pkey key(d2i_PUBKEY(nullptr, &p, der.size()));
    if (!key || p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size()) {
        p = reinterpret_cast<const unsigned char*>(der.constData());
        key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, der.size()));
        if (key && p != reinterpret_cast<const unsigned char*>(der.constData()) + der.size())
            key.reset();
    }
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
    QString problem;
    ReadPublicKey(publicKeyHex, &problem);
    return problem;
}

bool VerifySignature(const QByteArray& data, const QByteArray& hexSignature, const QString& publicKeyHex)
{
    QString problem;
    Pkey key = ReadPublicKey(publicKeyHex, &problem);
    if (!key)
        return false;
    static const QRegularExpression hexOnly(QStringLiteral("\\A(?:[0-9A-Fa-f]{2})+\\z"));
    if (!hexOnly.match(QString::fromLatin1(hexSignature)).hasMatch())
        return false;
    const QByteArray signature = QByteArray::fromHex(hexSignature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.constData()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.constData()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// ---------------------------------------------------------------- selection

Selection SelectReleases(const QByteArray& data, const SelectionSettings& settings)
{
    Selection s;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        throw UpdaterException(error.errorString(), QStringLiteral("Updater.UpdateChecker.ProcessUpdateData"));
    if (!doc.isArray())
        throw UpdaterException(QStringLiteral("the data is not a list of releases"),
                               QStringLiteral("Updater.UpdateChecker.ProcessUpdateData"));
    const double running = settings.DryRun ? -1 : VersionToDouble(AppVersionString());
    bool anyRequired = false;
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject())
            throw UpdaterException(QStringLiteral("a release is not an object"),
                                   QStringLiteral("Updater.UpdateChecker.ProcessUpdateData"));
        UpdateInformation release = UpdateInformation::FromJSON(element.toObject());
        const BinaryInformation* build =
            settings.Allow32bitTo64bitUpdates ? release.PlatformBinaryAny() : release.PlatformBinarySameBitness();
        if (!build || release.StageCode() < settings.AllowedStage || !(running < release.VersionAsDouble()))
            continue;
        const bool required =
            !release.MinimumRequiredVersion.isEmpty() && running < VersionToDouble(release.MinimumRequiredVersion);
        const bool hidden = !required && settings.HonorIgnored &&
                            settings.IgnoreVersionsPref.contains(release.Version, Qt::CaseInsensitive);
        if (hidden) {
            s.result = ResultOnlyIgnored;
            continue;
        }
        anyRequired = anyRequired || required;
        s.offered.push_back(std::move(release));
    }
    if (!s.offered.empty())
        s.result = anyRequired ? ResultRequiredUpdate : ResultUpdate;
    return s;
}

// ---------------------------------------------------------------- preferences

QStringList LoadIgnoredVersions(const QString& prefFile)
{
    QFile f(prefFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    QStringList versions;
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
    return f.commit();
}

// ---------------------------------------------------------------- release notes

NotesAddress SplitNotesAddress(const QString& notes)
{
    static const QRegularExpression form(
        QStringLiteral("\\A\\x20*(?|(?:(http[^\\s]+)\\x20*(?:\\R|\\z))|(?:<!--\\s*(http[^\\s]*)\\s*-->))([\\s\\S]*)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(notes);
    if (!m.hasMatch())
        return {};
    return {true, m.captured(1), m.captured(2)};
}

QString MetaCharset(const QByteArray& page)
{
    static const QRegularExpression meta(QStringLiteral("<meta charset *= *[\"']([^\"']+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    return meta.match(QString::fromLatin1(page)).captured(1);
}

}  // namespace pellindrow::Updater
