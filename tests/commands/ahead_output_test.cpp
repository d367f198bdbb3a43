// Output files made ahead for entries that workers decode: registered for
// the interrupt handler until their turn, removed when they never get it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "commands/ahead_output.h"
#include "common/cleanup.h"
#include "harness.h"

namespace {

using kiv::AheadOutput;
using kiv_test::file_exists;
using kiv_test::TempDir;

// A slot is in use while its directory descriptor is not negative, so this counts the files the
// interrupt handler would still have to remove.
int registered() {
    int count = 0;
    for (const kiv::AheadFile& file : kiv::cleanup_registry.ahead_files)
        if (file.directory >= 0) ++count;
    return count;
}

TEST(AheadOutput, KeptFilesStayAndFilesWithoutTheirTurnGo) {
    kiv::reset_cleanup_registry();
    TempDir dir;
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    {
        std::optional<AheadOutput> kept = AheadOutput::create(directory, "kept", "out/kept").value;
        std::optional<AheadOutput> dropped =
            AheadOutput::create(directory, "dropped", "out/d").value;
        ASSERT_TRUE(kept && dropped);
        EXPECT_EQ(registered(), 2);
        EXPECT_EQ(write(kept->fd(), "data", 4), 4);
        kept->keep();
        // From here the file is no longer registered and outlives its object, so the count falls
        // from 2 to 1.
        EXPECT_EQ(registered(), 1);
        // Never over what stands there already.
        const auto again = AheadOutput::create(directory, "kept", "out/kept");
        EXPECT_FALSE(again.value);
        EXPECT_EQ(again.error, EEXIST);
        // Moved, it is still one file.
        AheadOutput moved(std::move(*dropped));
        // Destroying the moved-from object must neither delete the file nor free its slot, since
        // both now belong to `moved`.
        dropped.reset();
        EXPECT_TRUE(file_exists(dir / "dropped"));
    }
    // Leaving the block destroyed `moved`, which was never kept: its file is gone and the last
    // slot is free.
    EXPECT_EQ(registered(), 0);
    EXPECT_EQ(kiv_test::read_file(dir / "kept"), "data");
    EXPECT_FALSE(file_exists(dir / "dropped"));
    close(directory);
}

TEST(AheadOutput, AFullRegistryRefusesMore) {
    kiv::reset_cleanup_registry();
    TempDir dir;
    const int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<AheadOutput> outputs;
    // Each output held in the vector occupies one slot, so this loop fills the registry exactly.
    for (std::size_t i = 0; i < kiv::CLEANUP_AHEAD_FILES; ++i) {
        std::string name = "f";
        name += std::to_string(i); // (GCC 12 warns wrongly about "f" + ...)
        auto output = AheadOutput::create(directory, name, "f").value;
        ASSERT_TRUE(output) << i;
        outputs.push_back(std::move(*output));
    }
    const auto refused = AheadOutput::create(directory, "one-more", "f");
    EXPECT_FALSE(refused.value);
    EXPECT_EQ(refused.error, EMFILE);
    // A refusal must leave no file behind, as nothing would be registered to remove it.
    EXPECT_FALSE(file_exists(dir / "one-more"));
    // The outputs go before the directory descriptor they were created with is closed.
    outputs.clear();
    EXPECT_EQ(registered(), 0);
    close(directory);
}

} // namespace
