/*
 * Creates a unique folder, opens a store on a database file inside it and imports the built-in
 * seed, all in the constructor, so store() is usable as soon as the object exists. The destructor
 * undoes this in reverse. Whatever callers write through store() stays for the object's lifetime,
 * so an instance kept across runs carries state from one to the next.
 */
#pragma once
// A back-office database in a temporary folder with a small seed: two devices (one
// with every configuration tag), cards and staff cards, so the fuzzed requests reach
// the scripts' real paths.

#include "backoffice_server/Seed.h"
#include "backoffice_server/Store.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace pellindrow::fuzz {

// The third card number holds "&", "+", "=" and spaces, which have a meaning of their own in a
// query string. DEV-12 gives only its code and id, leaving the other settings out.
inline const char* const kSeed = R"json({
  "devices": [
    {"code": "DEV-11", "device_id": "11", "location_id": "7", "description": "Crane by the door",
     "ticketspeed": "2", "price1_1": "1.25", "price2_1": "2.00", "price3_1": "3.00", "price4_1": "4.00",
     "lockout_seconds": "30", "gameclassification": "5", "coinpulses": "3", "coinspeed": "20",
     "coinreverse": "1", "freeplay": "0", "screenorientation": "180 Degree", "randompayout": "1",
     "swipemultiplier": "1", "outoforder": "0", "activeblinkcolorclass": "rainbow",
     "swipetocollect": "1", "eachticketworth": "2", "pricecode": "12"},
    {"code": "DEV-12", "device_id": "12"}
  ],
  "cards": [
    {"number": "1001", "balance": "99999.00", "etickets": 10, "disableeticket": "0", "livecard": "1"},
    {"number": "1002", "balance": "0.99"},
    {"number": "A&B 1+2=3", "balance": "7.00"}
  ],
  "staff": [
    {"card": "12345678", "staff_id": "S-ADMIN", "access": {"11": ["1"]}},
    {"card": "87654321", "staff_id": "S-EMP", "access": {"*": ["2"]}}
  ]
})json";

class SeedStore {
public:
    SeedStore()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellindrow-fuzz-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
        // real folder name is known only afterwards.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot create a temporary folder");
        dir_ = pattern;
        store_ = std::make_unique<bo::Store>((dir_ / "backoffice.db").string());
        store_->importSeed(bo::parseSeedText(kSeed));
    }
    ~SeedStore()
    {
        // The store goes first, so that its database is no longer in use when the folder is
        // deleted.
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bo::Store& store() { return *store_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<bo::Store> store_;
};

}  // namespace pellindrow::fuzz
