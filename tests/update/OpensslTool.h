#pragma once
// Keys and signatures made with the `openssl` command, independent of the reader's code.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace pellindrow::test {

inline QByteArray openssl(const QStringList& args, const QByteArray& input = {})
{
    QProcess p;
    p.start(QStringLiteral("openssl"), args);
    p.waitForStarted();
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// A private key file (PEM) of `bits` bits and public exponent `exponent`, in `dir`.
inline QString makeKey(const QString& dir, int bits, int exponent = 65537)
{
    const QString path = QDir(dir).filePath(QStringLiteral("key-%1-%2.pem").arg(bits).arg(exponent));
    if (!QFile::exists(path))
        openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"), QStringLiteral("-pkeyopt"),
                 QStringLiteral("rsa_keygen_bits:%1").arg(bits), QStringLiteral("-pkeyopt"),
                 QStringLiteral("rsa_keygen_pubexp:%1").arg(exponent), QStringLiteral("-out"), path});
    return path;
}

// The public key as hex DER: SubjectPublicKeyInfo, or PKCS#1 when `pkcs1`.
inline QString publicKeyHex(const QString& keyPem, bool pkcs1 = false)
{
    const QByteArray der = pkcs1 ? openssl({QStringLiteral("rsa"), QStringLiteral("-in"), keyPem,
                                            QStringLiteral("-RSAPublicKey_out"), QStringLiteral("-outform"), QStringLiteral("DER")})
                                 : openssl({QStringLiteral("pkey"), QStringLiteral("-in"), keyPem, QStringLiteral("-pubout"),
                                            QStringLiteral("-outform"), QStringLiteral("DER")});
    return QString::fromLatin1(der.toHex());
}

// "PUPD " + the hex signature `openssl dgst -sha256 -sign` makes, a line break, the data.
inline QByteArray signedDocument(const QString& keyPem, const QByteArray& data, const QByteArray& lineBreak = "\n")
{
    const QByteArray sig = openssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-sign"), keyPem}, data);
    return "PUPD " + sig.toHex() + lineBreak + data;
}

}  // namespace pellindrow::test
