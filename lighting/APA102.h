#pragma once
// The LED strip: effects are small Python scripts that the reader carries as resources,
// writes into the script folder at start-up and runs one at a time as a separate
// process. Changing the effect ends the running script and starts another.
//
// Module-wide state and operations; everything here runs on the main thread.

#include <QColor>
#include <QString>
#include <QStringList>

class QProcess;

namespace pellindrow::APA102 {

// The script folder given to Init; empty until then.
extern QString ScriptBase;
// The effect process started last; nullptr after ShutDown (and before any effect).
extern QProcess* sh;

// The script files Init writes, in the order it writes them: the effects and the
// module they share.
QStringList ScriptFiles();
// The resource a script file is written from (":/led/<name>").
QString ResourceFor(const QString& file);

// Sets ScriptBase to `folder` and, when the folder exists, writes the colour scheme
// and every script into it afresh, mode rwxr-xr-x. A missing folder writes nothing.
void Init(const QString& folder);
// Writes "krocolorschemes.py" for the swirl effect from two colours and their average.
void SwirlSetup(const QColor& color1, const QColor& color2);
// The colour whose hue, saturation and value are the means of the two colours'.
QColor ColorAvg(const QColor& color1, const QColor& color2);
// "0x" and two upper-case hex digits each of red, blue, green (in that order).
QString RGBcolortoRBGhex(const QColor& color);

// Each ends the running effect and starts its own script.
void RainbowCycle();
void GreenFlash();
void YellowFlash();
void OrangeFlash();
void OrangeSolid();
void RedFlash();
void RedSolid();
void StopReset();
// Ends the running effect and starts nothing.
void ShutDown();

}  // namespace pellindrow::APA102
