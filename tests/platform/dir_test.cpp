// The one walk down a folder tree: its order, the descriptors it holds on a deep tree, the
// folders it will not enter (links, paths too long to name) and a folder replaced while the
// walk was below it.
#include "platform/dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "support/mount_ns.h"

namespace {

namespace fs = std::filesystem;
namespace dir = platform::dir;
using test_support::write_file;

// What a walk that enters every sub-folder it is offered hands over: the files, as paths
// below the top, and the folders it could not come back to.
struct Walked {
    std::vector<std::string> files;
    std::vector<std::string> lost;
};

Walked walk_all(const std::string& top, const std::function<void(const std::string&)>& on_file = {},
                const std::function<void()>& reopening = {}) {
    Walked out;
    dir::WalkRules rules;
    rules.reopening = reopening;
    rules.enter = [](const dir::Folder&, const dir::Entry&) { return dir::Step::Enter; };
    rules.file = [&](const dir::Folder& folder, const dir::Entry& file) {
        const std::string path = dir::join(folder.path, file.name);
        out.files.push_back(path.substr(top.size() + 1));
        if (on_file) on_file(path);
    };
    rules.lost = [&](const std::string& path) { out.lost.push_back(path); };
    dir::walk(top, rules);
    return out;
}

class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dir-walk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        top_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    std::string at(const std::string& rel) const { return top_ + "/" + rel; }

    std::vector<std::string> walk_all(const std::function<void(const std::string&)>& on_file = {}) const {
        return ::walk_all(top_, on_file).files;
    }

    std::string top_;
};

int open_descriptors() {
    const auto fds = dir::list("/proc/self/fd");
    return fds ? int(fds->size()) - 1 : -1;  // less the listing's own
}

// A comb: a chain of `depth` folders "d", each also holding a file and a side folder "z"
// (walked after the chain below it) with one file.
void build_comb(const std::string& top, int depth) {
    std::string folder = top;
    for (int i = 0; i < depth; ++i) {
        write_file(folder + "/f" + std::to_string(i));
        write_file(folder + "/z/leaf" + std::to_string(i));
        folder += "/d";
    }
    fs::create_directories(folder);
}

std::vector<std::string> comb_order(int depth, int stop_leaves_at = 0) {
    std::vector<std::string> out;
    std::string prefix;
    for (int i = 0; i < depth; ++i) {
        out.push_back(prefix + "f" + std::to_string(i));
        prefix += "d/";
    }
    for (int i = depth - 1; i >= stop_leaves_at; --i) {
        prefix.resize(prefix.size() - 2);
        out.push_back(prefix + "z/leaf" + std::to_string(i));
    }
    return out;
}

TEST_F(TempTree, ADeepTreeIsWalkedInOrderHoldingFewDescriptors) {
    constexpr int DEPTH = 300;
    build_comb(top_, DEPTH);
    const int before = open_descriptors();
    int most = 0;
    const auto files = walk_all([&](const std::string&) { most = std::max(most, open_descriptors() - before); });
    EXPECT_EQ(files, comb_order(DEPTH));
    EXPECT_GT(most, 0);
    EXPECT_LE(most, int(dir::MAX_WALK_DESCRIPTORS));
    EXPECT_EQ(open_descriptors(), before);
}

// The walk went deep, closing the folders high above; one of them was replaced meanwhile by
// another folder of the same name, or by a link to the moved original. Coming back, the walk
// takes nothing from the stranger and says which folders it could not come back to.
TEST_F(TempTree, AFolderReplacedWhileTheWalkWasBelowItIsReportedAndPassedBy) {
    constexpr int DEPTH = 40;
    const std::string deepest = "f" + std::to_string(DEPTH - 1);
    for (const bool by_link : {false, true}) {
        SCOPED_TRACE(by_link ? "replaced by a link" : "replaced by another folder");
        fs::remove_all(top_);
        fs::create_directory(top_);
        build_comb(top_, DEPTH);
        const auto walked = ::walk_all(top_, [&](const std::string& path) {
            if (!path.ends_with("/" + deepest)) return;
            fs::rename(at("d"), at("moved"));
            if (by_link) {
                fs::create_directory_symlink(at("moved"), at("d"));
            } else {
                write_file(at("d/z/stranger"));
                write_file(at("d/d/z/stranger"));
            }
        });
        const auto& files = walked.files;
        EXPECT_TRUE(std::none_of(files.begin(), files.end(), [](const auto& f) { return f.ends_with("stranger"); }));
        // The folders still held went on, as did the top; what was closed in between was passed.
        ASSERT_GE(files.size(), std::size_t(DEPTH + 1));
        EXPECT_EQ(files.back(), "z/leaf0");
        const auto expected = comb_order(DEPTH);
        EXPECT_TRUE(std::equal(files.begin(), files.begin() + DEPTH + 1, expected.begin()));
        EXPECT_LT(files.size(), expected.size());
        // Deepest first, each closed folder from the replaced one down, and nothing else.
        ASSERT_FALSE(walked.lost.empty());
        EXPECT_EQ(walked.lost.back(), at("d"));
        for (const auto& path : walked.lost) EXPECT_TRUE(path.starts_with(at("d"))) << path;
    }
}

TEST_F(TempTree, LinksAreOfferedAsFoldersButNeverEntered) {
    write_file(at("real/inside"));
    fs::create_directory_symlink(at("real"), at("link"));
    fs::create_symlink(at("real/inside"), at("file-link"));
    std::vector<std::string> offered;
    std::vector<std::string> files;
    dir::WalkRules rules;
    rules.enter = [&](const dir::Folder&, const dir::Entry& sub) {
        offered.push_back(sub.name);
        return dir::Step::Enter;
    };
    rules.file = [&](const dir::Folder& folder, const dir::Entry& file) {
        files.push_back(dir::join(folder.path, file.name).substr(top_.size() + 1));
    };
    dir::walk(top_, rules);
    EXPECT_EQ(offered, (std::vector<std::string>{"link", "real"}));
    EXPECT_EQ(files, (std::vector<std::string>{"file-link", "real/inside"}));
}

// No call could name a folder whose path text reaches PATH_MAX bytes, so the walk does not
// list one either, however it could reach it by descriptor.
TEST_F(TempTree, AFolderWhosePathWouldReachPathMaxIsNotListed) {
    base::UniqueFd at_fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at_fd);
    std::string path = top_;
    const std::string long_name(200, 'n');
    while (path.size() + 1 + long_name.size() + 1 + 40 < PATH_MAX) {
        ASSERT_EQ(::mkdirat(at_fd.get(), long_name.c_str(), 0755), 0);
        at_fd = base::UniqueFd(::openat(at_fd.get(), long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at_fd);
        path += "/" + long_name;
    }
    // Two sub-folders: one whose path is PATH_MAX - 1 bytes long, one a byte longer.
    const std::size_t fits = PATH_MAX - 1 - path.size() - 1;
    ASSERT_LE(fits + 1, std::size_t(NAME_MAX));
    for (const std::string& name : {std::string(fits, 'a'), std::string(fits + 1, 'b')}) {
        ASSERT_EQ(::mkdirat(at_fd.get(), name.c_str(), 0755), 0);
        base::UniqueFd sub(::openat(at_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        base::UniqueFd file(::openat(sub.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
    }
    const auto files = walk_all();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size(), PATH_MAX - 1 - top_.size() - 1 + 5) << "only the file of the folder that fits";
    // The tree is too deep for a path-based removal.
    ASSERT_EQ(std::system(("rm -rf '" + top_ + "'").c_str()), 0);
}

// A car's drive is FAT or exFAT, where the kernel makes an inode number up each time it loads
// a folder: once memory reclaim drops a folder the walk had closed, it comes back under
// another number. Reclaim here runs before the walk comes back to every closed folder.
class ReclaimedDrive : public ::testing::TestWithParam<const char*> {};

TEST_P(ReclaimedDrive, ADeepTreeIsWalkedWholeWhileClosedFoldersAreDroppedFromMemory) {
    const std::string fstype = GetParam();
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    if (!test_support::MountSandbox::offers(fstype))
        GTEST_SKIP() << "this system cannot mount " << fstype << " (no such file system in the kernel"
                     << (fstype.ends_with("-fuse") ? ", or no FUSE mount helper)" : ")");
    const std::string top = box->mount_image("/media/CAR DRIVE", fstype, 32);
    constexpr int DEPTH = 24;
    build_comb(top, DEPTH);
    ::sync();
    const auto drop_caches = [] {
        std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    };
    int reopened = 0;
    const auto walked = walk_all(top, {}, [&] {
        ++reopened;
        drop_caches();
    });
    EXPECT_GT(reopened, DEPTH - int(dir::MAX_WALK_DESCRIPTORS));  // every folder above those held
    EXPECT_EQ(walked.files, comb_order(DEPTH));
    EXPECT_EQ(walked.lost, std::vector<std::string>{});
}

void drop_all_caches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// A walk that must wait for the disk reads the next folder ahead on a thread of its own. It
// still keeps to its descriptors, and a rule that throws ends it with nothing left running.
TEST(ColdDrive, AWalkReadingAheadKeepsToItsDescriptorsAndEndsWithARuleThatThrows) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    const std::string top = box->mount_image("/media/COLD DRIVE", "ext4", 32);
    constexpr int DEPTH = 300;
    build_comb(top, DEPTH);
    for (int i = 0; i < 40; ++i) write_file(top + "/wide/clip" + std::to_string(i));
    const int before = open_descriptors();

    drop_all_caches();
    int most = 0;
    const auto walked = walk_all(top, [&](const std::string&) { most = std::max(most, open_descriptors() - before); });
    auto expected = comb_order(DEPTH);
    for (int i = 0; i < 40; ++i) expected.insert(expected.end() - 1, "wide/clip" + std::to_string(i));
    std::sort(expected.end() - 41, expected.end() - 1);
    EXPECT_EQ(walked.files, expected);
    EXPECT_LE(most, int(dir::MAX_WALK_DESCRIPTORS));
    EXPECT_EQ(open_descriptors(), before);

    drop_all_caches();
    int handed = 0;
    EXPECT_THROW(walk_all(top,
                          [&](const std::string&) {
                              if (++handed == DEPTH / 2) throw std::runtime_error("enough");
                          }),
                 std::runtime_error);
    EXPECT_EQ(open_descriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ReclaimedDrive, ::testing::Values("ext4", "vfat", "exfat", "exfat-fuse"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
