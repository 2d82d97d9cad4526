// The seed file that `admin import` loads: any bytes as the seed. A bad seed is refused
// with an InputError naming what is wrong (never another exception), and whatever a
// seed manages to store, every device's configuration reads back as text the reader
// can cut out of a reply.

#include "backoffice_server/Seed.h"
#include "backoffice_server/Validation.h"
#include "fuzz/support/SeedStore.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace pellindrow;
using namespace pellindrow::bo;

namespace {
[[noreturn]] void fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "seed_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzz::SeedStore seeded;
    const std::string text(reinterpret_cast<const char*>(data), size);
    SeedData seed;
    try {
        seed = parseSeedText(text);
    } catch (const InputError&) {
        return 0;
    }
    try {
        seeded.store().importSeed(seed);
    } catch (const InputError&) {
        return 0;
    }
    for (const Fields& device : seed.devices) {
        const auto code = device.find("code");
        if (code == device.end())
            fail("a device without a code was imported", text);
        const auto stored = seeded.store().deviceByCode(code->second);
        if (!stored)
            fail("an imported device cannot be found", code->second);
        for (const std::string& tag : configurationTags()) {
            const auto value = stored->find(tag);
            if (value == stored->end())
                fail("a configuration tag is missing", tag);
            if (!replyTextProblem(value->second, true).empty())
                fail("a stored value would corrupt the reply", tag + "=" + value->second);
        }
    }
    return 0;
}
