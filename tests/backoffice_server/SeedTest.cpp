// The seed text: whatever the file holds, a seed that cannot be read is refused with an
// InputError saying so (the import then changes nothing).

#include "backoffice_server/Seed.h"

#include <gtest/gtest.h>

#include <string>

using namespace pellindrow::bo;

// Numbers too large for any type once escaped as a different exception; the first text
// is the input the fuzz target found.
TEST(SeedText, unreadableTextIsAnInputErrorNamingJson)
{
    for (const std::string text : {"1E551002", "-1E999", R"({"cards":[{"number":"1","etickets":1E400}]})", "{\"devices\":["}) {
        SCOPED_TRACE(text);
        try {
            parseSeedText(text);
            ADD_FAILURE() << "accepted";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not an InputError: " << e.what();
        }
    }
}
