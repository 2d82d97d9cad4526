/*
 * Checks the log's text format, its clearing and its size limit. Since a cleared log holds one
 * space, the next message follows as " \rb".
 */
#include "base/DiagnosticLog.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace pellindrow;

TEST(DiagnosticLogTest, eachMessageIsACarriageReturnAndItsText)
{
    DiagnosticLog log;
    log.append("first");
    log.append("second");
    log.append("");
    log.append("third");
    EXPECT_EQ(log.text().toStdString(), "\rfirst\rsecond\r\rthird");
}

TEST(DiagnosticLogTest, clearHistoryLeavesASingleSpace)
{
    DiagnosticLog log;
    log.append("a");
    log.clear();
    EXPECT_EQ(log.text().toStdString(), " ");
    log.append("b");
    EXPECT_EQ(log.text().toStdString(), " \rb");
}

TEST(DiagnosticLogTest, keepsOnlyTheNewestLines)
{
    DiagnosticLog log(100);
    for (int i = 0; i < 1000; ++i)
        log.append(QString("line %1").arg(i));
    // The limit of 100 is not exact: up to 110 lines may stand, so trimming need not happen at
    // every append.
    EXPECT_LE(log.lineCount(), 110);
    EXPECT_GE(log.lineCount(), 100);
    EXPECT_TRUE(log.text().startsWith('\r'));
    EXPECT_TRUE(log.text().endsWith("\rline 999"));
    EXPECT_FALSE(log.text().contains("\rline 0\r"));
    // The kept text is still whole messages in order.
    const QStringList parts = log.text().mid(1).split('\r');
    // mid(5) cuts off "line ", leaving numbers that must rise by one.
    for (int i = 1; i < parts.size(); ++i)
        EXPECT_EQ(parts[i - 1].mid(5).toInt() + 1, parts[i].mid(5).toInt());
}
