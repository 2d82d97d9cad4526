// The delivered screen pictures and attract templates, checked against what the
// reader does with them: it loads every picture by name in two orientations, paints
// numbers at fixed spots over them, and puts the price into the one placeholder of a
// page that must work without a network.

#include "resources/PictureNames.h"

#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTransform>
#include <QtTest>

using namespace pellindrow::pictures;

namespace {

QString qs(std::string_view s) { return QString::fromLatin1(s.data(), int(s.size())); }

QImage loadPicture(const QString& file)
{
    return QImage(":/pictures/" + file + ".png").convertToFormat(QImage::Format_RGB32);
}

QString loadTemplate(const QString& name)
{
    QFile f(":/attract/" + name + ".txt");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

int luminance(QRgb c) { return (2126 * qRed(c) + 7152 * qGreen(c) + 722 * qBlue(c)) / 10000; }

}  // namespace

class PicturesTest : public QObject {
    Q_OBJECT

private slots:
    void picture_existsUprightAndTurned_data()
    {
        QTest::addColumn<QString>("name");
        for (std::string_view n : All)
            QTest::newRow(n.data()) << qs(n);
    }

    void picture_existsUprightAndTurned()
    {
        QFETCH(QString, name);
        const QImage upright = loadPicture(name);
        const QImage turned = loadPicture(name + qs(RotatedSuffix));
        QVERIFY2(!upright.isNull(), qPrintable(name + ".png is missing"));
        QVERIFY2(!turned.isNull(), qPrintable(name + "_180.png is missing"));
        QCOMPARE(upright.size(), QSize(Width, Height));
        QCOMPARE(turned.size(), QSize(Width, Height));
        QVERIFY2(upright.mirrored(true, true) == turned,
                 "the _180 picture is not the upright one turned by 180 degrees");
    }

    // Catches a screen that was left as a copy of another.
    void pictures_areAllDifferent()
    {
        for (size_t i = 0; i < All.size(); ++i)
            for (size_t j = i + 1; j < All.size(); ++j)
                QVERIFY2(loadPicture(qs(All[i])) != loadPicture(qs(All[j])),
                         qPrintable(qs(All[i]) + " and " + qs(All[j]) + " are the same picture"));
    }

    void numberBand_isPlainWithContrastForItsInk_data()
    {
        QTest::addColumn<int>("spot");
        for (size_t i = 0; i < NumberSpots.size(); ++i)
            QTest::addRow("%s #%d", NumberSpots[i].picture.data(), int(i)) << int(i);
    }

    void numberBand_isPlainWithContrastForItsInk()
    {
        QFETCH(int, spot);
        const NumberSpot& s = NumberSpots[spot];
        const QImage picture = loadPicture(qs(s.picture));
        QVERIFY(!picture.isNull());
        const QRgb ground = picture.pixel(s.band.left, s.band.top);
        for (int y = s.band.top; y < s.band.top + s.band.height; ++y)
            for (int x = s.band.left; x < s.band.left + s.band.width; ++x)
                if (picture.pixel(x, y) != ground)
                    QFAIL(qPrintable(QString("band is not plain at %1,%2").arg(x).arg(y)));
        if (s.ink == Ink::White)
            QVERIFY2(luminance(ground) < 70, "band too light under white numbers");
        else
            QVERIFY2(luminance(ground) > 190, "band too dark under black numbers");
    }

    // The widest number each spot shows, painted as the reader paints it, stays inside
    // the plain band in both orientations; also when the canvas turns points into
    // pixels at 96 dpi rather than one to one.
    void numberBand_holdsWidestNumber_data()
    {
        QTest::addColumn<int>("spot");
        QTest::addColumn<bool>("turned");
        QTest::addColumn<qreal>("pixelsPerPoint");
        for (size_t i = 0; i < NumberSpots.size(); ++i)
            for (bool turned : {false, true})
                for (qreal scale : {1.0, 96.0 / 72.0})
                    QTest::addRow("%s #%d %s %gpx/pt", NumberSpots[i].picture.data(), int(i),
                                  turned ? "turned" : "upright", scale)
                        << int(i) << turned << scale;
    }

    void numberBand_holdsWidestNumber()
    {
        QFETCH(int, spot);
        QFETCH(bool, turned);
        QFETCH(qreal, pixelsPerPoint);
        const NumberSpot& s = NumberSpots[spot];

        QFont font("Helvetica");
        font.setBold(true);
        font.setPixelSize(qRound(s.size * pixelsPerPoint));
        QVERIFY2(QFontInfo(font).family().startsWith("Nimbus Sans"),
                 "Helvetica does not resolve to Nimbus Sans (fonts-urw-base35)");

        // Money is shown with two decimals; ticket counts run to five digits.
        const QString widest = s.ink == Ink::White ? "8888.88" : "88888";
        QPainterPath path;
        path.addText(-QFontMetricsF(font).horizontalAdvance(widest) / 2, 0, font, widest);

        QTransform onScreen;
        if (turned)
            onScreen.translate(s.x180, s.y180).rotateRadians(3.14157);
        else
            onScreen.translate(s.x, s.y);
        QRectF ink = onScreen.map(path).boundingRect();
        if (turned)  // screen pixel (x, y) shows the upright picture's (319 - x, 239 - y)
            ink = QRectF(QPointF(Width - 1 - ink.right(), Height - 1 - ink.bottom()),
                         QPointF(Width - 1 - ink.left(), Height - 1 - ink.top()));

        const QRectF band(s.band.left, s.band.top, s.band.width, s.band.height);
        QVERIFY2(band.contains(ink),
                 qPrintable(QString("number spans %1,%2 to %3,%4; plain band is %5,%6 to %7,%8")
                                .arg(ink.left()).arg(ink.top()).arg(ink.right()).arg(ink.bottom())
                                .arg(band.left()).arg(band.top()).arg(band.right())
                                .arg(band.bottom())));
    }

    void template_hasOnePriceAndNeedsNoNetwork_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("upright") << "Attract_HTMLTemplate";
        QTest::newRow("turned") << "Attract_HTMLTemplate_180";
    }

    void template_hasOnePriceAndNeedsNoNetwork()
    {
        QFETCH(QString, name);
        const QString page = loadTemplate(name);
        QVERIFY2(!page.isEmpty(), qPrintable(name + ".txt is missing"));
        QCOMPARE(page.count("??????"), 1);
        const QRegularExpression outside(R"(https?:|\b(src|href)\s*=|url\s*\(|@import)",
                                         QRegularExpression::CaseInsensitiveOption);
        QVERIFY2(!outside.match(page).hasMatch(),
                 qPrintable("refers to something outside the page: " +
                            outside.match(page).captured(0)));
        // Only a touch may change the title; a timer in the page could change it too.
        const QRegularExpression timers(R"(setTimeout|setInterval|requestAnimationFrame)");
        QVERIFY2(!timers.match(page).hasMatch(), "the page runs timers");
    }

    void turnedTemplate_isUprightPageTurned()
    {
        const QString upright = loadTemplate("Attract_HTMLTemplate");
        QString turned = loadTemplate("Attract_HTMLTemplate_180");
        const QString rule = "body { transform: rotate(180deg); }";
        QCOMPARE(turned.count(rule), 1);
        turned.replace(rule, "body { transform: none; }");
        QVERIFY2(turned == upright, "the two templates differ beyond the page's rotation");
    }
};

QTEST_MAIN(PicturesTest)
#include "PicturesTest.moc"
