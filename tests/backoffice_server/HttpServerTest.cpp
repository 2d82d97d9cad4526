// The HTTP side: the configurable script path and the static folder, which must never
// hand out a file from outside it.

#include "BackOfficeFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pellindrow::bo::test {
namespace {

namespace fs = std::filesystem;

// Starts a BackOffice with chosen HttpServer::Options and sends it raw targets, checking status
// and body. The static folder test puts a www root in a temporary directory, with a secret file
// beside the root and two links leading out of it. The other tests move the script path and pass
// the constructor options it must refuse.
void writeFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

TEST(HttpServer, staticFolder_servesItsFilesAndNothingOutsideIt)
{
    TempDir outside;
    const fs::path root = outside.path() / "www";
    writeFile(root / "update" / "info.json", "{\"release\": \"2.2\"}");
    writeFile(outside.path() / "secret.txt", "not for readers");
    // Both links sit inside the root but resolve outside it, so a check on the text of the path
    // alone would let them through.
    fs::create_symlink(outside.path() / "secret.txt", root / "update" / "link.txt");
    fs::create_directory_symlink(outside.path(), root / "escape");

    HttpServer::Options options;
    options.staticDir = root.string();
    BackOffice office({}, options);

    const auto served = office.rawGet("/update/info.json");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "{\"release\": \"2.2\"}");

    // Spellings that would normalise to a served file, such as /update//info.json, must get 404
    // too.
    for (const char* target : {"/../secret.txt", "/update/../../secret.txt", "/%2e%2e/secret.txt",
                               "/update/%2E%2E/%2e%2e/secret.txt", "/..%2fsecret.txt", "/update/link.txt",
                               "/escape/secret.txt", "/update/", "/update", "/", "/update//info.json",
                               "/update/./info.json", "/update/info.json%00.txt", "/update\\..\\..\\secret.txt"}) {
        const auto reply = office.rawGet(target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body.find("not for readers"), std::string::npos) << target;
    }
}

TEST(HttpServer, scriptPathOption_movesTheScripts)
{
    HttpServer::Options options;
    options.scriptPath = "/office/";
    BackOffice office({}, options);
    EXPECT_EQ(readerValue(office.readerGet("qel_getbalance.php", {{"bcode", "1001"}}).body, "<balance>"), "5.00");
    EXPECT_EQ(office.rawGet("/office/qel_getbalance.php?bcode=1001").status, 200);
    // The option replaces the script path; /QEL/ does not stay on as an alias.
    EXPECT_EQ(office.rawGet("/QEL/qel_getbalance.php?bcode=1001").status, 404);
}

TEST(HttpServer, badOptions_refusedAtConstruction)
{
    TempDir dir;
    Store store((dir.path() / "db").string());
    // The first case lacks the leading slash; the second has a valid script path, so only the
    // missing folder can cause its refusal.
    EXPECT_THROW(HttpServer(store, HttpServer::Options{"QEL/", "", 4}), std::invalid_argument);
    EXPECT_THROW(HttpServer(store, HttpServer::Options{"/QEL/", (dir.path() / "missing").string(), 4}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace pellindrow::bo::test
