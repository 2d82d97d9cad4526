#include "lighting/APA102.h"

#include "base/ShellText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtDebug>

#include <algorithm>

namespace pellindrow::APA102 {

QString ScriptBase;
QProcess* sh = nullptr;

namespace {


const QString kColourSchemeFile = QStringLiteral("krocolorschemes.py");

// Each effect runs its script file directly as the command, so every file is
// executable.
constexpr QFileDevice::Permissions kScriptMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;

// How long an ended effect gets to darken the strip and exit before it is killed.
constexpr int kEndGraceMs = 1000;

QString pathIn(const QString& folder, const QString& file)
{
    return QDir::cleanPath(folder + QLatin1Char('/') + file);
}

enum class WriteResult { Written, WriteError, Failed };

// Creates `path` (which must not exist), writes `text` and gives it the script mode.
// A failure while writing is reported apart from the others: the caller goes on
// with its next file after it.
WriteResult writeNewScript(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        qWarning().noquote() << "LED script" << path << "not created:" << file.errorString();
        return WriteResult::Failed;
    }
    const bool written = file.write(text) == text.size() && file.flush();
    file.close();
    if (!written || file.error() == QFileDevice::WriteError) {
        qWarning().noquote() << "LED script" << path << "not written:" << file.errorString();
        return WriteResult::WriteError;
    }
    return file.setPermissions(kScriptMode) ? WriteResult::Written : WriteResult::Failed;
}

bool readResource(const QString& file, QByteArray* text)
{
    QFile resource(ResourceFor(file));
    if (!resource.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "LED script resource" << resource.fileName() << "missing";
        return false;
    }
    *text = resource.readAll();
    return true;
}

// Deletes `path` if it is there; true when it is gone (a file that cannot be deleted
// stays in use as it is).
bool clearForWriting(const QString& path)
{
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        QFile::remove(path);
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}

void startEffect(const QString& file)
{
    ShutDown();
    sh = new QProcess;
    sh->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sh->setStandardOutputFile(QProcess::nullDevice());
    // exec: the process the reader owns is the script itself, so ending it ends the
    // effect rather than only the shell that started it.
    sh->start(QStringLiteral("/bin/sh"),
              {QStringLiteral("-c"), QStringLiteral("exec ") + shellQuote(pathIn(ScriptBase, file))});
}

}  // namespace

QStringList ScriptFiles()
{
    return {QStringLiteral("rainbow.py"),     QStringLiteral("swirl.py"),  QStringLiteral("red.py"),
            QStringLiteral("redsolid.py"),    QStringLiteral("orangesolid.py"),
            QStringLiteral("orange.py"),      QStringLiteral("yellow.py"), QStringLiteral("green.py"),
            QStringLiteral("off.py"),
            // The strip and loops every effect above imports from beside it.
            QStringLiteral("pellindrow_strip.py")};
}

QString ResourceFor(const QString& file)
{
    // The orange flash shows the solid orange script under its own name.
    const QString name = file == QLatin1String("orange.py") ? QStringLiteral("orangesolid.py") : file;
    return QStringLiteral(":/led/") + name;
}

void Init(const QString& folder)
{
    ScriptBase = folder;
    if (!QFileInfo(folder).isDir())
        return;
    SwirlSetup(QColor::fromRgb(0xFF, 0, 0xFF), QColor::fromRgb(0, 0xFF, 0xFF));
    for (const QString& file : ScriptFiles()) {
        const QString path = pathIn(folder, file);
        if (!clearForWriting(path))
            continue;
        QByteArray text;
        if (!readResource(file, &text))
            return;
        if (writeNewScript(path, text) == WriteResult::Failed)
            return;
    }
}

void SwirlSetup(const QColor& color1, const QColor& color2)
{
    const QString average = RGBcolortoRBGhex(ColorAvg(color1, color2));
    const QString first = RGBcolortoRBGhex(color1);
    const QString second = RGBcolortoRBGhex(color2);

    if (ScriptBase.isEmpty() || !QFileInfo(ScriptBase).isDir())
        return;
    const QString path = pathIn(ScriptBase, kColourSchemeFile);
    if (!clearForWriting(path))
        return;
    QByteArray text;
    if (!readResource(kColourSchemeFile, &text))
        return;
    QString scheme = QString::fromUtf8(text);
    scheme.replace(QStringLiteral("#KRO1#"), average);
    scheme.replace(QStringLiteral("#KRO2#"), first);
    scheme.replace(QStringLiteral("#KRO3#"), second);
    writeNewScript(path, scheme.toUtf8());
}

QColor ColorAvg(const QColor& color1, const QColor& color2)
{
    // Grey has no hue (Qt says -1); it counts as hue 0. Hues are averaged as plain
    // numbers, not round the colour circle.
    const auto hue = [](const QColor& c) { return std::max<float>(0.0f, c.hsvHueF()); };
    return QColor::fromHsvF((hue(color1) + hue(color2)) / 2,
                            (color1.hsvSaturationF() + color2.hsvSaturationF()) / 2,
                            (color1.valueF() + color2.valueF()) / 2);
}

QString RGBcolortoRBGhex(const QColor& color)
{
    const auto hex2 = [](int v) { return QString::number(v, 16).toUpper().rightJustified(2, QLatin1Char('0')); };
    return QStringLiteral("0x") + hex2(color.red()) + hex2(color.blue()) + hex2(color.green());
}

void RainbowCycle() { startEffect(QStringLiteral("rainbow.py")); }
void GreenFlash() { startEffect(QStringLiteral("green.py")); }
void YellowFlash() { startEffect(QStringLiteral("yellow.py")); }
void OrangeFlash() { startEffect(QStringLiteral("orange.py")); }
void OrangeSolid() { startEffect(QStringLiteral("orangesolid.py")); }
void RedFlash() { startEffect(QStringLiteral("red.py")); }
void RedSolid() { startEffect(QStringLiteral("redsolid.py")); }
void StopReset() { startEffect(QStringLiteral("off.py")); }

void ShutDown()
{
    if (!sh)
        return;
    if (sh->state() != QProcess::NotRunning) {
        // SIGTERM first: the scripts darken the strip on their way out.
        sh->terminate();
        if (!sh->waitForFinished(kEndGraceMs)) {
            sh->kill();
            sh->waitForFinished(kEndGraceMs);
        }
    }
    delete sh;
    sh = nullptr;
}

}  // namespace pellindrow::APA102
