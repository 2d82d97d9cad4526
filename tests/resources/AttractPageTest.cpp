// The attract page as the reader shows it: each template with a price put into its
// placeholder, loaded into a 320 x 244 web view. A customer's touch, by finger or by
// mouse, must change the title to one never seen before, exactly once per touch; the
// price must fit the screen large; a kiosk's blank price must not leave an empty box.

#include <QFile>
#include <QPointingDevice>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

#include <memory>

namespace {

QString loadTemplate(const QString& name)
{
    QFile f(":/attract/" + name + ".txt");
    // A template that cannot be opened comes back as an empty string, which the test rejects
    // before it uses the page.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Runs a script in the page and waits for its result.
QVariant evaluate(QWebEngineView& view, const QString& script)
{
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    // runJavaScript returns at once and delivers its result later through the event loop, so the
    // wait must keep events running. A timeout gives an invalid QVariant, which reads as false, an
    // empty string or an empty map.
    if (!QTest::qWaitFor([&] { return done; }, 30000))
        return QVariant();
    return result;
}

}  // namespace

class AttractPageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { touchScreen_ = QTest::createTouchDevice(); }

    void page_showsPriceAndTurnsEachTouchIntoOneNewTitle_data()
    {
        QTest::addColumn<QString>("templateName");
        QTest::addColumn<QString>("price");
        QTest::addColumn<bool>("byFinger");
        // Four rows for each of the two templates make eight runs. The blank price is a single
        // space, which trims to nothing and so selects the kiosk checks.
        for (const char* t : {"Attract_HTMLTemplate", "Attract_HTMLTemplate_180"}) {
            QTest::addRow("%s price 1.00 mouse", t) << t << "1.00" << false;
            QTest::addRow("%s price 1.00 finger", t) << t << "1.00" << true;
            QTest::addRow("%s long price", t) << t << "1000.00" << false;
            QTest::addRow("%s kiosk blank", t) << t << " " << true;
        }
    }

    void page_showsPriceAndTurnsEachTouchIntoOneNewTitle()
    {
        QFETCH(QString, templateName);
        QFETCH(QString, price);
        QFETCH(bool, byFinger);

        QString page = loadTemplate(templateName);
        QVERIFY(!page.isEmpty());
        // The 6 is the length of the placeholder and must change with it. PicturesTest checks that
        // each template holds it exactly once.
        page.replace(page.indexOf("??????"), 6, price);
        // The directory is deleted with this object, so it must live as long as the view declared
        // after it.
        QTemporaryDir dir;
        QFile file(dir.filePath("index.html"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(page.toUtf8());
        file.close();

        QWebEngineView view;
        view.resize(320, 244);
        view.show();
        // The spy and the title listener are attached before the load starts, so that neither
        // misses a signal.
        QSignalSpy loaded(&view, &QWebEngineView::loadFinished);
        QStringList titles;
        connect(&view, &QWebEngineView::titleChanged, this,
                [&](const QString& t) { titles << t; });
        view.load(QUrl::fromLocalFile(file.fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
        QVERIFY(loaded.first().first().toBool());
        // The title can arrive apart from loadFinished. Waiting for it here keeps it out of the
        // changes counted per touch.
        QTRY_VERIFY_WITH_TIMEOUT(view.title() == "Pellindrow", 30000);

        if (price.trimmed().isEmpty()) {
            QVERIFY(evaluate(view, "document.body.classList.contains('noprice')").toBool());
            QCOMPARE(evaluate(view, "getComputedStyle(document.querySelector('.kiosk')).display")
                         .toString(),
                     QString("block"));
        } else {
            const QVariantMap fit = evaluate(view, R"(
                (function () {
                  var p = document.getElementById('price'), r = p.getBoundingClientRect();
                  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom,
                           clipped: p.scrollWidth > p.clientWidth,
                           size: parseFloat(getComputedStyle(p).fontSize),
                           text: p.textContent };
                })())").toMap();
            // Comparing the text first also catches a script that gave no result: an empty map
            // would pass the clipping check below.
            QCOMPARE(fit.value("text").toString(), price);
            QVERIFY2(!fit.value("clipped").toBool(), "the price does not fit its card");
            QVERIFY2(fit.value("size").toDouble() >= 48, "the price is not large");
            QVERIFY(fit.value("left").toDouble() >= 0 && fit.value("right").toDouble() <= 320);
            // The view is 244 pixels high, but the price has to end within the top 240.
            QVERIFY(fit.value("top").toDouble() >= 0 && fit.value("bottom").toDouble() <= 240);
        }

        const qsizetype atLoad = titles.size();
        // The web view hands its input to an inner widget, its focus proxy, so mouse clicks have
        // to go there; touches go to the window.
        QWidget* surface = view.focusProxy();
        QVERIFY(surface);
        QWindow* window = view.window()->windowHandle();
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        for (int touch = 1; touch <= 3; ++touch) {
            const QPoint where(60 * touch, 40 * touch);
            // Each touch sequence is sent when its temporary object is destroyed, so press and
            // release need separate statements to arrive as two events.
            if (byFinger)
                QTest::touchEvent(window, touchScreen_).press(0, where, window);
            if (byFinger)
                QTest::touchEvent(window, touchScreen_).release(0, where, window);
            else
                QTest::mouseClick(surface, Qt::LeftButton, {}, where);
            // The wait accepts more titles than expected, so a double change ends it too and then
            // fails the exact count after the loop.
            QTRY_VERIFY_WITH_TIMEOUT(titles.size() >= atLoad + touch, 30000);
        }
        // A round trip through the page lets any late second change of a touch arrive.
        QCOMPARE(evaluate(view, "document.title").toString(), titles.last());
        QCOMPARE(titles.size(), atLoad + 3);
        const QStringList touched = titles.mid(atLoad);
        // A set drops duplicates, so three entries mean three different titles.
        QCOMPARE(QSet<QString>(touched.begin(), touched.end()).size(), 3);
        QVERIFY(!touched.contains("Pellindrow"));
    }

private:
    QPointingDevice* touchScreen_ = nullptr;
};

QTEST_MAIN(AttractPageTest)
#include "AttractPageTest.moc"
