// The plan of the adding walk: every name in the order the archive gets it,
// looked at once, each directory listed once; nothing printed, what went
// wrong (with its reason) kept in the item for its turn.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/add_plan.h"
#include "common/cleanup.h"
#include "harness.h"

namespace {

using kiv::AddItem;
using kiv::AddPlanner;
using kiv_test::TempDir;
using kiv_test::write_file;

struct Seen {
    std::string name;
    AddItem::Kind kind;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.name << ':' << static_cast<int>(seen.kind);
}

std::vector<Seen> walk(AddPlanner& planner) {
    std::vector<Seen> seen;
    while (auto item = planner.take()) seen.push_back({item->name, item->kind});
    return seen;
}

class AddPlanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kiv::reset_cleanup_registry();
        mkdir(t.c_str(), 0755);
        mkdir((t + "/b").c_str(), 0755);
        mkdir((t + "/b/c").c_str(), 0755);
        write_file(t + "/a", "a");
        write_file(t + "/b/c/deep", "deep");
        write_file(t + "/b/x", "x");
        write_file(t + "/b/empty", "");
        write_file(t + "/z", "z");
        write_file(dir / "single", "s");
        ASSERT_EQ(symlink("a", (t + "/link").c_str()), 0);
    }

    TempDir dir;
    const std::string t = dir / "t";
    std::vector<std::string> operands = {t, dir / "missing", dir / "single"};
    kiv::Settings settings;
};

TEST_F(AddPlanTest, EveryNameInWalkOrderEachDirectoryListedOnce) {
    using K = AddItem::Kind;
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    testing::internal::CaptureStderr();
    const std::vector<Seen> seen = walk(planner);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(seen, (std::vector<Seen>{{t, K::entry},
                                       {t + "/a", K::entry},
                                       {t + "/b", K::entry},
                                       {t + "/b/c", K::entry},
                                       {t + "/b/c/deep", K::entry},
                                       {t + "/b/empty", K::entry},
                                       {t + "/b/x", K::entry},
                                       {t + "/link", K::entry},
                                       {t + "/z", K::entry},
                                       {dir / "missing", K::unreachable},
                                       {dir / "single", K::entry}}));
    EXPECT_EQ(planner.listings(), 3u);
}

TEST_F(AddPlanTest, ItemsCarryTheirHeaderAndWhatWentWrong) {
    const std::string long_name = t + "/" + std::string(250, 'n');
    write_file(long_name, "n");
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    std::vector<AddItem> items;
    while (auto item = planner.take()) items.push_back(std::move(*item));
    bool saw_link = false, saw_long = false, saw_missing = false;
    for (const AddItem& item : items) {
        if (item.name == t + "/link") {
            saw_link = true;
            ASSERT_EQ(item.kind, AddItem::Kind::entry);
            EXPECT_EQ(std::string(item.header.name).substr(std::string(item.header.name).find('|')),
                      "|a");
        } else if (item.name == long_name) {
            saw_long = true;
            EXPECT_EQ(item.kind, AddItem::Kind::refused);
            EXPECT_NE(item.refusal.find("Name too long"), std::string::npos);
        } else if (item.name == dir / "missing") {
            saw_missing = true;
            EXPECT_EQ(item.error_number, ENOENT);
        }
    }
    EXPECT_TRUE(saw_link && saw_long && saw_missing);
}

TEST_F(AddPlanTest, OfferedItemsStayTheWritersInOrder) {
    // The workers are offered items ahead of the writer; the writer still
    // takes every item, in order, and more are planned as it takes them.
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    std::vector<std::string> offered;
    while (AddItem* item = planner.offer()) offered.push_back(item->name);
    ASSERT_EQ(offered.size(), 11u);
    std::vector<std::string> taken;
    while (auto item = planner.take()) taken.push_back(item->name);
    EXPECT_EQ(taken, offered);
    EXPECT_EQ(planner.listings(), 3u);
}

TEST_F(AddPlanTest, AMemberIsLookedAtOnceWhenItsDirectoryIsListed) {
    // The members of t were looked at when t was listed; what stands under
    // their names afterwards is not looked at again: the item keeps the
    // listing's status, and opening it finds another file and refuses it.
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    struct stat listed {};
    ASSERT_EQ(lstat((t + "/a").c_str(), &listed), 0);
    std::optional<AddItem> directory = planner.take();
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->name, t);
    // Made while the first still stands, so that it has another inode.
    write_file(dir / "other", "another file, longer");
    ASSERT_EQ(rename((dir / "other").c_str(), (t + "/a").c_str()), 0);

    std::optional<AddItem> member = planner.take();
    ASSERT_TRUE(member);
    EXPECT_EQ(member->name, t + "/a");
    ASSERT_EQ(member->kind, AddItem::Kind::entry);
    ASSERT_TRUE(member->source);
    EXPECT_EQ(member->source->leaf, "a");
    EXPECT_EQ(member->source->status.st_ino, listed.st_ino);
    EXPECT_EQ(member->header.original_size, 1);
    EXPECT_EQ(kiv::open_source(*member->source).result, kiv::SourceOpen::changed);
}

TEST_F(AddPlanTest, ADirectorySwappedForALinkAfterItsListingIsNotListedThroughIt) {
    // t/b was a directory when t was listed; a link to a directory outside
    // stands there when b's turn to be listed comes: nothing behind the
    // link is planned, and b's listing says why it failed.
    const std::string outside = dir / "outside";
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/secret", "secret");
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    std::optional<AddItem> first = planner.take(); // t
    ASSERT_TRUE(first);
    std::optional<AddItem> second = planner.take(); // t/a
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, t + "/a");
    ASSERT_EQ(rename((t + "/b").c_str(), (dir / "b-moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (t + "/b").c_str()), 0);

    std::vector<AddItem> rest;
    while (auto item = planner.take()) rest.push_back(std::move(*item));
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0].name, t + "/b");
    EXPECT_TRUE(rest[0].directory()); // as it was listed
    EXPECT_FALSE(rest[0].listed);
    // O_DIRECTORY and O_NOFOLLOW refuse a link as no directory.
    EXPECT_EQ(rest[0].listing_error, ENOTDIR);
    for (const AddItem& item : rest) {
        EXPECT_EQ(item.name.find("secret"), std::string::npos) << item.name;
        EXPECT_NE(item.name.rfind(t + "/b/", 0), 0u) << item.name;
    }
}

TEST_F(AddPlanTest, ATypedLinkEndingInASlashIsListedAsTheDirectoryItLeadsTo) {
    using K = AddItem::Kind;
    ASSERT_EQ(symlink("b", (t + "/to_b").c_str()), 0);
    const std::vector<std::string> typed = {t + "/to_b/"};
    AddPlanner planner(settings, typed, false, kiv::LeftOut{});
    EXPECT_EQ(walk(planner), (std::vector<Seen>{{t + "/to_b/", K::entry},
                                                {t + "/to_b/c", K::entry},
                                                {t + "/to_b/c/deep", K::entry},
                                                {t + "/to_b/empty", K::entry},
                                                {t + "/to_b/x", K::entry}}));
    EXPECT_EQ(planner.listings(), 2u);
}

TEST_F(AddPlanTest, WhatAListingLeftOutWaitsInTheDirectorysItem) {
    ASSERT_EQ(mkfifo((t + "/b/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((t + "/pipe").c_str(), 0600), 0);
    AddPlanner planner(settings, operands, false, kiv::LeftOut{});
    testing::internal::CaptureStderr();
    std::vector<AddItem> items;
    while (auto item = planner.take()) items.push_back(std::move(*item));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::vector<std::string> left_out;
    for (const AddItem& item : items) {
        EXPECT_EQ(item.name.find("pipe"), std::string::npos) << item.name;
        for (const kiv::UnusableName& unusable : item.unusable) {
            EXPECT_TRUE(unusable.looked_at);
            left_out.push_back(item.name + " leaves out " + unusable.name);
        }
    }
    EXPECT_EQ(left_out, (std::vector<std::string>{t + " leaves out " + t + "/pipe",
                                                  t + "/b leaves out " + t + "/b/pipe"}));
    EXPECT_EQ(planner.listings(), 3u);
}

TEST(AddPlan, TheWindowHoldsABoundedNumberOfDirectories) {
    // Many directories of one file each: planning ahead stops once the
    // window holds as many directories as it may, and goes on as the
    // writer takes items; no descriptor outlives the items.
    kiv::reset_cleanup_registry();
    TempDir dir;
    const std::string root = dir / "r";
    mkdir(root.c_str(), 0755);
    const std::size_t count = AddPlanner::window_directories + 40;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string sub = root + "/d" + std::to_string(1000 + i);
        mkdir(sub.c_str(), 0755);
        write_file(sub + "/f", "f");
    }
    const int before = open("/dev/null", O_RDONLY);
    close(before);
    {
        kiv::Settings settings;
        const std::vector<std::string> operands = {root};
        AddPlanner planner(settings, operands, false, kiv::LeftOut{});
        std::size_t offered = 0;
        while (planner.offer() != nullptr) ++offered;
        EXPECT_LT(offered, 2 * count + 1);
        std::size_t taken = 0;
        while (planner.take()) ++taken;
        EXPECT_EQ(taken, 2 * count + 1);
        EXPECT_EQ(planner.listings(), count + 1);
    }
    const int after = open("/dev/null", O_RDONLY);
    close(after);
    EXPECT_EQ(after, before);
}

} // namespace
