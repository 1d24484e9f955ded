// `cmake --install` of the build tree the tests come from, into a DESTDIR.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "private_root.hpp"

namespace {
namespace fs = std::filesystem;
using namespace trojki::testing;

TEST(Install, PutsTheProgramAndItsManualPageUnderAnyPrefix)
{
    const fs::path destdir = make_private_root();
    for (const std::string prefix : {"/usr", "/opt/trojki"}) {
        SCOPED_TRACE(prefix);
        ASSERT_EQ(run_tool({"env", "DESTDIR=" + destdir.string(), TROJKI_CMAKE, "--install", TROJKI_BUILD_DIR, "--prefix", prefix}), 0);
        const fs::path installed = destdir / prefix.substr(1);
        const fs::path program = installed / "bin/trojki";
        EXPECT_TRUE(fs::is_regular_file(program));
        EXPECT_NE(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::none);
        EXPECT_TRUE(fs::is_regular_file(installed / "share/man/man1/trojki.1"));
        EXPECT_TRUE(fs::is_regular_file(installed / "share/man/pl/man1/trojki.1"));
    }

    // The installed program, run as the end-to-end tests run the built one.
    if (!private_roots_forbidden().empty()) {
        fs::remove_all(destdir);  // on the build tree's disk, with no tmpfs of the suite's over it
        return skip_or_fail("no private root here: " + private_roots_forbidden());
    }
    const fs::path root = make_private_root();
    const RunResult run = run_in_private_root(root, destdir / "opt/trojki/bin/trojki", {.input = "3\n"});
    ASSERT_EQ(run.setup_error, "") << "no private root";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(fs::file_size(root / "trojki_pi.txt"), 294u);
}

}  // namespace
