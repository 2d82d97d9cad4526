/*
 * Checks the back office's text functions alone, with no server running: cutting a tag's value out
 * of a reply, reading a number from the start of a text, and building and encoding request
 * addresses. The cutting cases are rows of a table run through GetXMLValueTest, a separately named
 * test for each row, while the number and encoding cases loop inside one test and print the text
 * that failed. Text that cannot be read yields an empty string or 0 rather than an error.
 */
#include "backoffice/Reply.h"
#include "backoffice/RequestAddress.h"
#include "base/TextValues.h"

#include <gtest/gtest.h>

using namespace pellindrow;

// The tag is the opening one with its angle brackets. The name becomes part of the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct CutCase {
    const char* name;
    const char* tag;
    const char* reply;
    const char* expected;
};

class GetXMLValueTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(GetXMLValueTest, cutsTheValueAsTheReaderReadsIt)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(GetXMLValue(QString::fromUtf8(c.tag), QString::fromUtf8(c.reply)).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GetXMLValueTest,
    ::testing::Values(
        CutCase{"plain", "<balance>", "<balance>12.50</balance>", "12.50"},
        CutCase{"capitalTags", "<balance>", "<BALANCE>12.50</BALANCE>", "12.50"},
        CutCase{"mixedCaseTag", "<Balance>", "<bAlAnCe>7</BALANCE>", "7"},
        CutCase{"escapedSlash", "<balance>", "<balance>12.50<\\/balance>", "12.50"},
        CutCase{"backslashInValueDropped", "<staffid>", "<staffid>AB\\12</staffid>", "AB12"},
        CutCase{"tagTwiceTakesFirstPair", "<status>", "<status>1</status><status>0</status>", "1"},
        CutCase{"surroundingText", "<livecard>", "x<r><livecard>1</livecard></r>y", "1"},
        CutCase{"emptyReply", "<balance>", "", ""},
        CutCase{"emptyValue", "<balance>", "<balance></balance>", ""},
        CutCase{"missingOpeningTag", "<balance>", "12.50</balance>", ""},
        CutCase{"missingClosingTag", "<balance>", "<balance>12.50", ""},
        CutCase{"closingBeforeOpening", "<balance>", "</balance>1<balance>", ""},
        CutCase{"otherTagsIgnored", "<eticket_amount>", "<balance>3</balance><eticket_amount>40</eticket_amount>",
                "40"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumericValueTest, leadingDecimalNumberOrZero)
{
    // Reading stops at the first character that cannot continue the number, so 2.9abc gives 2.9. A
    // leading space already stops it: " 5" gives 0, just as abc does.
    const std::vector<std::pair<const char*, double>> cases = {
        {"12.50", 12.5}, {"2.9", 2.9}, {"2.9abc", 2.9}, {"-3", -3}, {"+4", 4}, {".5", 0.5},
        {"abc", 0},      {"", 0},      {" 5", 0},       {"7.", 7},  {"0.99", 0.99}};
    for (const auto& [text, value] : cases)
        EXPECT_DOUBLE_EQ(numericValue(QString::fromUtf8(text)), value) << text;
}

TEST(RequestAddressTest, piecesJoinedWithNothingBetween)
{
    EXPECT_EQ(requestAddress("10.0.0.5", "/QEL/", "qel_getbalance.php?bcode=", "123456").toStdString(),
              "http://10.0.0.5/QEL/qel_getbalance.php?bcode=123456");
    EXPECT_EQ(requestAddress("h:81", "/QEL/", "qel_addtrans.php?bcode=", "42",
                             {{"&device_id=", "11"}, {"&points=", "1.00"}, {"&quantity=", "1"}})
                  .toStdString(),
              "http://h:81/QEL/qel_addtrans.php?bcode=42&device_id=11&points=1.00&quantity=1");
    EXPECT_EQ(requestAddress("https://h:8443", "/QEL/", "qel_getbalance.php?bcode=", "7").toStdString(),
              "https://h:8443/QEL/qel_getbalance.php?bcode=7");
}

TEST(RequestAddressTest, valuesThatWouldChangeTheQueryAreEncoded)
{
    // Encoding works on UTF-8 bytes, so the two bytes of an accented letter become two escapes.
    // The percent sign is encoded too: %41 goes out as %2541 and is not taken for an escape
    // already made.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"12 34", "12%2034"},        {"1&device_id=99", "1%26device_id%3D99"},
        {"5#x", "5%23x"},            {"a+b", "a%2Bb"},
        {"%41", "%2541"},            {";9840-1_A.b~", "%3B9840-1_A.b~"},
        {"\xc3\xa9", "%C3%A9"}};
    for (const auto& [value, encoded] : cases)
        EXPECT_EQ(encodeQueryValue(QString::fromUtf8(value)).toStdString(), encoded) << value;
}
