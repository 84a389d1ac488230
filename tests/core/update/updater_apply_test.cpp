// The local apply: the swap script, the installation root, and the three platforms'
// hand-off (Linux for real with tar and sh; macOS and Windows against a scripted runner).
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"
#include "support/mount_ns.h"
#include "support/seccomp.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
namespace in = core::update::updater::detail;

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const in::ProcessExit& e) {
        return "exit " + std::to_string(e.status);
    } catch (const std::exception& e) {
        return base::describe_error(e);
    }
    return "returned";
}

std::vector<std::string> lines_of(const std::string& text) { return base::split(text, "\n"); }

class LocalApply : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        core::update::change_seams([&](auto& s) { s.exit = [this](int status) { exit_status_ = status; }; });
    }
    std::optional<int> exit_status_;
};

TEST_F(LocalApply, ShellQuotingKeepsEveryPathOneWord) {
    const std::pair<const char*, const char*> rows[] = {
        {"/opt/Tavlin", "/opt/Tavlin"},
        {"a_b@c%d+e=f:g,h.i/j-k", "a_b@c%d+e=f:g,h.i/j-k"},
        {"", "''"},
        {"/Applications/Pelmo Desktop.app", "'/Applications/Pelmo Desktop.app'"},
        {"/a b/it's", "'/a b/it'\"'\"'s'"},
        {"$HOME`id`", "'$HOME`id`'"},
        {"line\nbreak", "'line\nbreak'"},
    };
    for (const auto& [in_text, out] : rows) EXPECT_EQ(in::shell_quote(in_text), out) << in_text;
}

TEST_F(LocalApply, SwapScriptHasSixLinesAndMovesTheOldInstallationAsideUntilTheNewIsIn) {
    const std::string script =
        up::swap_script("/opt/Tavlin", "/opt/pelmo-update-Ab12Cd/Tavlin", "exec /opt/Tavlin/Tavlin",
                        "rm -rf /opt/pelmo-update-Ab12Cd", "mv");
    EXPECT_EQ(lines_of(script),
              (std::vector<std::string>{
                  "set -e",
                  "sleep 1",
                  "rm -rf /opt/Tavlin.pelmo-old; mv /opt/Tavlin /opt/Tavlin.pelmo-old",
                  "mv /opt/pelmo-update-Ab12Cd/Tavlin /opt/Tavlin || { rm -rf /opt/Tavlin; mv /opt/Tavlin.pelmo-old "
                  "/opt/Tavlin; exit 1; }; rm -rf /opt/Tavlin.pelmo-old || true",
                  "rm -rf /opt/pelmo-update-Ab12Cd",
                  "exec /opt/Tavlin/Tavlin",
              }));
    EXPECT_NE(script.back(), '\n');
    const auto bare = lines_of(up::swap_script("/a", "/b", "open /a"));
    ASSERT_EQ(bare.size(), 6u);
    EXPECT_EQ(bare[4], "");
}

TEST_F(LocalApply, SwapScriptRunsWithHostilePathsAndRestoresTheOldOnAFailedInstall) {
    for (const std::string name : {"Tavlin", "in st'all $HOME `x`\nnext"}) {
        SCOPED_TRACE(name);
        const fs::path base = root_ / ("base " + std::to_string(name.size()));
        const fs::path old_dir = base / name, new_dir = base / "new $(id)" / name, marker = base / "relaunched";
        write_file(old_dir / "version", "old");
        write_file(new_dir / "version", "new");
        const std::string relaunch = "echo ok > " + in::shell_quote(marker.string());
        auto r = base::process::run({"/bin/sh", "-c", up::swap_script(old_dir, new_dir, relaunch)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(old_dir / "version"), "new");
        EXPECT_FALSE(fs::exists(new_dir));
        EXPECT_FALSE(fs::exists(old_dir.string() + ".pelmo-old"));
        EXPECT_EQ(read_file(marker), "ok\n");

        // The new folder vanished before the swap: the old installation comes back and
        // nothing is relaunched.
        fs::remove(marker);
        r = base::process::run({"/bin/sh", "-c", up::swap_script(old_dir, base / "gone", relaunch)});
        EXPECT_NE(r.exit_code, 0);
        EXPECT_EQ(read_file(old_dir / "version"), "new");
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(LocalApply, ArtifactMustBeAnExistingFileWithThisPlatformsSuffix) {
    write_file(root_ / "x.tgz", "x");
    write_file(root_ / "x.DMG", "x");
    fs::create_directories(root_ / "dir.tar.gz");
    const fs::path cwd = fs::current_path();
    const struct {
        platform::Os os;
        fs::path artifact;
        std::string expected;
    } rows[] = {
        {platform::Os::Linux, root_ / "dir.tar.gz", "UpdateError('Update file not found: " + (root_ / "dir.tar.gz").string() + "')"},
        {platform::Os::Linux, "rel/missing.tar.gz", "UpdateError('Update file not found: " + (cwd / "rel/missing.tar.gz").string() + "')"},
        {platform::Os::Linux, root_ / "x.tgz", "UpdateError('x.tgz is not a Linux update (expected a .tar.gz file)')"},
        {platform::Os::MacOS, root_ / "x.DMG", "UpdateError('x.DMG is not a macOS update (expected a .dmg file)')"},
        {platform::Os::Windows, root_ / "x.tgz", "UpdateError('x.tgz is not a Windows update (expected a .exe file)')"},
    };
    for (const auto& row : rows) {
        os_.select(row.os);
        EXPECT_EQ(error_of([&] { up::apply(row.artifact); }), row.expected);
    }
    EXPECT_FALSE(exit_status_);
}

TEST_F(LocalApply, InstallationRootComesFromTheExecutableAndIsNeverTheFileSystemRoot) {
    core::update::change_seams([&](auto& s) { s.executable = root_ / "opt/Tavlin/Tavlin"; });
    EXPECT_EQ(up::install_root(), root_ / "opt/Tavlin");
    core::update::change_seams([&](auto& s) { s.executable = fs::path("/Tavlin"); });
    EXPECT_EQ(error_of([] { up::install_root(); }), "UpdateError('Refusing to replace /: not an installation folder')");

    os_.select(platform::Os::MacOS);
    core::update::change_seams([&](auto& s) {
        s.executable = root_ / "Applications/Pelmo Desktop.app/Contents/MacOS/Tavlin";
    });
    EXPECT_EQ(up::install_root(), root_ / "Applications/Pelmo Desktop.app");
    core::update::change_seams([&](auto& s) { s.executable = root_ / "src/build/Tavlin"; });
    EXPECT_EQ(up::cannot_update_reason(),
              "Not running from a .app bundle \u2014 a source run cannot self-update. Build and install a packaged "
              "app first.");

    core::update::change_seams([&](auto& s) { s.writable = [](const fs::path&) { return false; }; });
    core::update::change_seams([&](auto& s) {
        s.executable = fs::path("/Volumes/Pelmo Desktop/Pelmo Desktop.app/Contents/MacOS/Tavlin");
    });
    EXPECT_EQ(up::cannot_update_reason(), "running from the disk image at /Volumes/Pelmo Desktop \u2014 drag Pelmo "
                                          "Desktop into Applications to enable updates");
    os_.select(platform::Os::Linux);
    core::update::change_seams([&](auto& s) { s.executable = fs::path("/opt/Tavlin/Tavlin"); });
    EXPECT_EQ(up::cannot_update_reason(), "/opt is not writable");
    core::update::change_seams([&](auto& s) { s.writable = [](const fs::path& p) { return p == "/opt"; }; });
    EXPECT_EQ(up::cannot_update_reason(), std::nullopt);
}

// A Linux installation in a temporary folder and an archive of its next build, whose
// Tavlin writes a marker (and whether descriptor 47, or the swap script's lock on 3,
// reached it) when it is started.
class LinuxApply : public LocalApply {
protected:
    void SetUp() override {
        LocalApply::SetUp();
        install_ = root_ / "apps dir" / "Tavlin";
        write_file(install_ / "Tavlin", "#!/bin/sh\necho old\n");
        write_file(install_ / "VERSION", "1.0.0");
        core::update::change_seams([&](auto& s) { s.executable = install_ / "Tavlin"; });
    }
    fs::path make_archive(const std::string& top, const std::string& name = "Tavlin-2.0.0.tar.gz") {
        const fs::path stage = root_ / "stage";
        fs::remove_all(stage);
        const fs::path exe = stage / top / "Tavlin";
        write_file(exe, "#!/bin/sh\nif [ -e /proc/$$/fd/47 ] || [ -e /proc/$$/fd/3 ]; then fd=inherited; else "
                        "fd=closed; fi\n"
                        "echo \"relaunched $fd $(cat \"$(dirname \"$0\")/VERSION\")\" > " +
                            in::shell_quote(marker().string()) + "\n");
        fs::permissions(exe, fs::perms::owner_all);
        write_file(stage / top / "VERSION", "2.0.0");
        const fs::path archive = root_ / name;
        auto r = base::process::run({"tar", "-czf", archive.string(), "-C", stage.string(), top});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return archive;
    }
    fs::path marker() const { return root_ / "marker"; }
    // Until the relaunched build has written its whole line (the shell creates the file
    // before it writes), at most `seconds`.
    bool wait_for_marker(double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (std::string text; (text = read_file(marker())).empty() || text.back() != '\n';) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The swap script's pause lasts until the test creates the file returned (a minute at
    // most).
    fs::path hold_the_scripts_pause() {
        const fs::path gate = root_ / "gate";
        write_file(root_ / "bin" / "sleep", "#!/bin/sh\ni=0\nwhile [ ! -e " + in::shell_quote(gate.string()) +
                                                 " ] && [ $i -lt 1200 ]; do /bin/sleep 0.05; i=$((i+1)); done\n");
        fs::permissions(root_ / "bin" / "sleep", fs::perms::owner_all);
        path_.emplace("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
        return gate;
    }
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(install_.parent_path()))
            if (e.path() != install_) out.push_back(e.path());
        return out;
    }
    void TearDown() override {
        path_.reset();
        LocalApply::TearDown();
    }
    fs::path install_;
    std::optional<ScopedEnv> path_;
};

TEST_F(LinuxApply, ArchiveReplacesTheInstallationAndTheNewBuildStartsWithOnlyStandardDescriptors) {
    const fs::path archive = make_archive("Tavlin");
    // A descriptor without close-on-exec, as a careless library might leave one: the
    // relaunched build must not inherit it (the lock socket would be such a one).
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 47), 47);
    ::close(fd);
    EXPECT_EQ(error_of([&] { up::apply(archive); }), "exit 0");
    ::close(47);
    EXPECT_EQ(exit_status_, 0);

    ASSERT_TRUE(wait_for_marker(60.0)) << log_text();
    EXPECT_EQ(read_file(marker()), "relaunched closed 2.0.0\n");
    EXPECT_EQ(read_file(install_ / "VERSION"), "2.0.0");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();

    const std::string log = log_text();
    EXPECT_NE(log.find("[updater] applying update from " + archive.string() + "\n"), std::string::npos);
    const std::string script_start = "[updater] handing off to swap script:\nset -e\nsleep 1\n";
    ASSERT_NE(log.find(script_start), std::string::npos) << log;
    EXPECT_NE(log.find("\nexec '" + (install_ / "Tavlin").string() + "' 3<&-\n"), std::string::npos) << log;
}

TEST_F(LinuxApply, RefusedArchivesLeaveTheInstallationUntouched) {
    const fs::path wrong_top = make_archive("Other", "wrong.tar.gz");
    EXPECT_EQ(error_of([&] { up::apply(wrong_top); }),
              "UpdateError('wrong.tar.gz does not contain a Tavlin/ directory')");
    // What was unpacked goes with the refusal: a bad published artifact, offered again at
    // every start, would otherwise leave a whole build beside the installation each time.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();

    write_file(root_ / "broken.tar.gz", "not gzip at all");
    EXPECT_NE(error_of([&] { up::apply(root_ / "broken.tar.gz"); }).find("CalledProcessError("), std::string::npos);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
    EXPECT_FALSE(exit_status_);
}

// Archives whose top folder could pass for an installation but would leave one that does
// not start, or put a link where the installation was. Each is refused before anything is
// moved, and nothing is handed off.
TEST_F(LinuxApply, ArchivesWithoutARealFolderAndARunnableTavlinAreRefused) {
    in::ProcessRunner runner = in::real_process_runner();
    std::vector<std::vector<std::string>> spawned;
    runner.spawn_detached = [&](const std::vector<std::string>& argv, int) { spawned.push_back(argv); };
    core::update::change_seams([&](auto& s) { s.process_runner = runner; });

    // A complete installation elsewhere, for the links to point at.
    const fs::path elsewhere = root_ / "elsewhere";
    write_file(elsewhere / "Tavlin", "#!/bin/sh\necho elsewhere\n");
    fs::permissions(elsewhere / "Tavlin", fs::perms::owner_all);
    const std::string no_dir = "UpdateError('hostile.tar.gz does not contain a Tavlin/ directory')";
    const std::string no_exe = "UpdateError('hostile.tar.gz does not contain an executable Tavlin/Tavlin')";
    const struct {
        const char* why;
        std::function<void(const fs::path& top)> make;
        std::string expected;
    } rows[] = {
        {"no executable", [](const fs::path& top) { write_file(top / "VERSION", "2.0.0"); }, no_exe},
        {"executable without execute permission",
         [](const fs::path& top) {
             write_file(top / "Tavlin", "#!/bin/sh\n");
             fs::permissions(top / "Tavlin", fs::perms::owner_read | fs::perms::owner_write);
         },
         no_exe},
        {"executable a link",
         [&](const fs::path& top) {
             fs::create_directories(top);
             fs::create_symlink(elsewhere / "Tavlin", top / "Tavlin");
         },
         no_exe},
        {"executable a folder", [](const fs::path& top) { fs::create_directories(top / "Tavlin"); }, no_exe},
        {"top folder a link to a folder elsewhere",
         [&](const fs::path& top) {
             fs::create_directories(top.parent_path());
             fs::create_directory_symlink(elsewhere, top);
         },
         no_dir},
        {"top entry a plain file", [](const fs::path& top) { write_file(top, "#!/bin/sh\n"); }, no_dir},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path stage = root_ / "stage";
        fs::remove_all(stage);
        row.make(stage / "Tavlin");
        fs::remove(root_ / "hostile.tar.gz");
        auto r = base::process::run({"tar", "-czf", (root_ / "hostile.tar.gz").string(), "-C", stage.string(), "Tavlin"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(error_of([&] { up::apply(root_ / "hostile.tar.gz"); }), row.expected);
        EXPECT_TRUE(spawned.empty());
        EXPECT_EQ(fs::symlink_status(install_).type(), fs::file_type::directory);
        EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
        EXPECT_EQ(read_file(install_ / "Tavlin"), "#!/bin/sh\necho old\n");
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
    EXPECT_FALSE(exit_status_);
}

// The exchange comes before the hand-off: when the script cannot be started, the old
// build goes back into the root and the error reaches the caller.
TEST_F(LinuxApply, AHandOffThatCannotStartPutsTheOldBuildBack) {
    in::ProcessRunner runner = in::real_process_runner();
    runner.spawn_detached = [](const std::vector<std::string>&, int) {
        throw base::FileNotFoundError(2, "No such file or directory", "/bin/sh");
    };
    core::update::change_seams([&](auto& s) { s.process_runner = runner; });
    const fs::path archive = make_archive("Tavlin");
    EXPECT_EQ(error_of([&] { up::apply(archive); }),
              "FileNotFoundError(2, 'No such file or directory')");
    EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_FALSE(exit_status_);
}

// The swap script still works in the extraction folder (it removes the old build from it)
// after this process has gone: a start in that moment must leave the folder to it.
TEST_F(LinuxApply, TheSwapScriptOwnsItsFolderUntilItHasRemovedIt) {
    // The start below falls inside the script's pause however slow the machine.
    const fs::path gate = hold_the_scripts_pause();
    const fs::path archive = make_archive("Tavlin");
    EXPECT_EQ(error_of([&] { up::apply(archive); }), "exit 0");
    ASSERT_EQ(leftovers().size(), 1u);
    const fs::path extraction = leftovers().front();

    in::remove_update_leftovers();
    EXPECT_TRUE(fs::exists(extraction / "Tavlin" / "VERSION")) << log_text();
    EXPECT_EQ(log_text().find("removed what an earlier update left"), std::string::npos) << log_text();

    write_file(gate, "");
    ASSERT_TRUE(wait_for_marker(60.0)) << log_text();
    EXPECT_EQ(read_file(marker()), "relaunched closed 2.0.0\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// A start's sweep may be looking at the folder an apply has just made, and hold its lock
// for that moment: the apply waits for it rather than fail, and the update goes on.
TEST_F(LinuxApply, AnApplyThatMeetsTheSweepOnItsNewFolderStillHandsOff) {
    const fs::path archive = make_archive("Tavlin");
    const auto folder_of = [](std::uint64_t fd) {
        std::error_code ec;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(int(fd)), ec);
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool sweep_holds = false, sweep_may_go = false;
    const auto let_the_sweep_go = [&] {
        std::lock_guard lock(mutex);
        sweep_may_go = true;
        changed.notify_all();
    };
    fs::path met;
    int apply_tries = 0;
    std::optional<test_support::SyscallTrap> sweep;
    std::string outcome;
    {
        // The apply has made its folder and is about to lock it: the sweep finds the folder
        // first, and holds its lock until the apply tries again.
        test_support::SyscallTrap apply(
            {SYS_flock},
            [&](const test_support::SyscallTrap::Call& call) {
                const fs::path folder = call.ours ? folder_of(call.args[0]) : fs::path();
                if (folder.parent_path() != install_.parent_path()) return;
                if (apply_tries++ > 0) return let_the_sweep_go();
                met = folder;
                sweep.emplace(
                    std::vector<long>{SYS_flock},
                    [&](const test_support::SyscallTrap::Call& c) {
                        if (!c.ours || folder_of(c.args[0]) != met) return;
                        // The sweep's own descriptor takes the lock here; its call then finds
                        // it taken already by itself.
                        std::unique_lock lock(mutex);
                        sweep_holds = ::flock(int(c.args[0]), LOCK_EX | LOCK_NB) == 0;
                        changed.notify_all();
                        changed.wait_for(lock, std::chrono::seconds(30), [&] { return sweep_may_go; });
                    },
                    [] { in::remove_update_leftovers(); });
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return sweep_holds; });
            },
            [&] { outcome = error_of([&] { up::apply(archive); }); });
        apply.join();
        let_the_sweep_go();
        if (sweep) sweep->join();
    }
    ASSERT_TRUE(sweep_holds) << "the sweep never met the apply's folder " << met;
    EXPECT_GE(apply_tries, 2);
    EXPECT_EQ(outcome, "exit 0") << log_text();
    EXPECT_EQ(exit_status_, 0);
    ASSERT_TRUE(wait_for_marker(60.0)) << log_text();
    EXPECT_EQ(read_file(marker()), "relaunched closed 2.0.0\n");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

// The swap script's removal of the old build stays on the extraction folder's own file
// system: what is mounted inside it meanwhile keeps its files.
TEST_F(LinuxApply, TheSwapScriptsRemovalNeverEntersAnotherFileSystem) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    // /tmp is the sandbox's own: the installation is made again in it.
    write_file(install_ / "Tavlin", "#!/bin/sh\necho old\n");
    write_file(install_ / "VERSION", "1.0.0");
    const fs::path gate = hold_the_scripts_pause();
    const fs::path archive = make_archive("Tavlin");
    EXPECT_EQ(error_of([&] { up::apply(archive); }), "exit 0");
    ASSERT_EQ(leftovers().size(), 1u);
    const fs::path extraction = leftovers().front();
    const fs::path drive = extraction / "Tavlin" / "drive";
    box->mount_tmpfs(drive.string());
    write_file(drive / "drive.txt", "drive bytes");

    // The script holds the folder's lock until it ends.
    write_file(gate, "");
    base::UniqueFd folder(::open(extraction.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the swap script did not end within 60 s";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_file(drive / "drive.txt"), "drive bytes");
}

// An overlay whose lower layer holds the installation cannot exchange the two folders
// (EXDEV): the apply says that this file system cannot do it, keeps the installation and
// leaves nothing beside it. Runs in a child of its own mount namespace.
TEST_F(LinuxApply, AFileSystemThatCannotSwapFoldersInOneStepIsNamedAndLeavesNothingBehind) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace with an overlay";
    const fs::path archive = make_archive("Tavlin");
    const fs::path base = root_ / "overlay", report = root_ / "report";
    const fs::path merged_root = base / "merged" / "apps" / "Tavlin";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this child is single-threaded enough to leave the test's mount namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        fs::create_directories(base);
        if (::mount("tavlin-test", base.c_str(), "tmpfs", 0, "mode=0755") != 0) ::_exit(77);
        write_file(base / "lower/apps/Tavlin/Tavlin", "#!/bin/sh\necho old\n");
        write_file(base / "lower/apps/Tavlin/VERSION", "1.0.0");
        for (const char* dir : {"upper", "work", "merged"}) fs::create_directories(base / dir);
        const std::string options = "lowerdir=" + (base / "lower").string() + ",upperdir=" + (base / "upper").string() +
                                    ",workdir=" + (base / "work").string();
        if (::mount("overlay", (base / "merged").c_str(), "overlay", 0, options.c_str()) != 0) ::_exit(78);
        core::update::change_seams([&](auto& s) { s.executable = merged_root / "Tavlin"; });
        std::string text = error_of([&] { up::apply(archive); }) + "\n" + read_file(merged_root / "VERSION") + "\n";
        for (const auto& e : fs::directory_iterator(merged_root.parent_path())) text += e.path().filename().string() + "\n";
        write_file(report, text);
        ::_exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the apply on the overlay did not end within 120 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "the kernel refused the overlay mount";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(report),
              "UpdateError('" + merged_root.string() +
                  " cannot be replaced: its file system cannot swap two folders in one step (Invalid cross-device "
                  "link). The installation is unchanged.')\n"
                  "1.0.0\n"
                  "Tavlin\n");
}

// A file system without the exchange answers EINVAL, a kernel or sandbox without the call
// ENOSYS or EOPNOTSUPP: each is said as what it means for the user, like the overlay's
// EXDEV; any other failure stays the system's own error. The call fails on purpose here.
TEST_F(LinuxApply, EveryWayOfLackingTheOneStepSwapIsNamedAndLeavesTheInstallation) {
    const fs::path archive = make_archive("Tavlin");
    const std::string clear = "UpdateError('" + install_.string() +
                              " cannot be replaced: its file system cannot swap two folders in one step (";
    const struct {
        int err;
        std::string expected;
    } rows[] = {
        {EINVAL, clear + "Invalid argument). The installation is unchanged.')"},
        {ENOSYS, clear + "Function not implemented). The installation is unchanged.')"},
        {EOPNOTSUPP, clear + "Operation not supported). The installation is unchanged.')"},
        {EACCES, "PermissionError(13, 'Permission denied')"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::strerror(row.err));
        std::string outcome;
        test_support::with_failing_syscall(SYS_renameat2, row.err, [&] { outcome = error_of([&] { up::apply(archive); }); });
        EXPECT_EQ(outcome, row.expected);
        EXPECT_EQ(read_file(install_ / "VERSION"), "1.0.0");
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
    EXPECT_FALSE(exit_status_);
}

// The swap script must outlive this process and must not inherit what the program set
// for itself: it leads a session of its own, handles every signal the default way and
// blocks none, whatever the parent ignored or blocked.
TEST(DetachedChild, LeadsANewSessionWithDefaultSignalHandling) {
    const test_support::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path out = dir / "status";
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    const int ignored[] = {SIGTERM, SIGINT, SIGQUIT, SIGUSR2};
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &saved[i]), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    // Only builtins read the shell's own state: a child such as grep would read it while
    // the shell is forking, when it blocks every signal for a moment.
    const std::string script =
        "{ while IFS= read -r line; do case $line in SigIgn:*|SigBlk:*) printf '%s\\n' \"$line\";; esac; done "
        "< /proc/$$/status; read -r stat < /proc/$$/stat; set -- $stat; printf 'pid %s sid %s\\n' $$ \"$6\"; } > " +
        in::shell_quote((dir / "tmp").string()) + " && mv " + in::shell_quote((dir / "tmp").string()) + " " +
        in::shell_quote(out.string());
    std::string spawn_error;
    try {
        in::real_process_runner().spawn_detached({"/bin/sh", "-c", script}, -1);
    } catch (const std::exception& e) {
        spawn_error = base::describe_error(e);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &saved[i], nullptr);
    ASSERT_EQ(spawn_error, "");

    ASSERT_TRUE(wait_until_exists(out, 60.0)) << "the detached shell's report in " << out;
    const auto lines = lines_of(read_file(out));
    ASSERT_EQ(lines.size(), 4u) << read_file(out);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    EXPECT_EQ(lines[1], "SigIgn:\t0000000000000000");
    const auto words = base::split(lines[2], " ");
    ASSERT_EQ(words.size(), 4u) << lines[2];
    EXPECT_EQ(words[1], words[3]) << "session " << words[3] << " is not led by the shell " << words[1];
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The macOS and Windows steps against a runner that answers as those systems would.
class ScriptedApply : public LocalApply {
protected:
    void SetUp() override {
        LocalApply::SetUp();
        in::ProcessRunner runner;
        runner.run = [this](const std::vector<std::string>& argv, const base::process::RunOptions&) {
            ran_.push_back(argv);
            all_ran_.push_back(argv);
            base::process::RunResult r;
            r.exit_code = 0;
            if (argv[0] == "hdiutil" && argv[1] == "attach") {
                const fs::path mount = argv[5];
                for (const auto& entry : image_) write_file(mount / entry / "Contents/Info.plist", "x");
            } else if (argv[0] == "codesign") {
                r.exit_code = signed_.count(argv.back()) ? 0 : 1;
            } else if (argv[0] == "powershell") {
                if (!powershell_) throw base::FileNotFoundError(2, "No such file or directory", "powershell");
                r.out = powershell_(argv.back());
            }
            return r;
        };
        runner.spawn_detached = [this](const std::vector<std::string>& argv, int) { spawned_.push_back(argv); };
        core::update::change_seams([&](auto& s) { s.process_runner = runner; });
    }
    void TearDown() override {
        // The mount folders lie in the system's temporary folder, which the apply never
        // cleans (the script does, on a real Mac).
        std::error_code ec;
        for (const auto& argv : all_ran_)
            if (argv[0] == "hdiutil" && argv[1] == "attach") fs::remove_all(argv[5], ec);
        LocalApply::TearDown();
    }
    bool ran(const std::string& program, const std::string& first_arg = "") const {
        for (const auto& argv : ran_)
            if (argv[0] == program && (first_arg.empty() || argv[1] == first_arg)) return true;
        return false;
    }

    std::vector<std::string> image_;     // entries of the disk image
    std::set<std::string> signed_;       // bundle paths codesign accepts
    std::function<std::string(const std::string& command)> powershell_;  // nothing: not installed
    std::vector<std::vector<std::string>> ran_, all_ran_, spawned_;
};

TEST_F(ScriptedApply, MacImageIsMountedCheckedAndCopiedOverTheBundle) {
    os_.select(platform::Os::MacOS);
    const fs::path bundle = root_ / "Applications/Pelmo Desktop.app";
    core::update::change_seams([&](auto& s) { s.executable = bundle / "Contents/MacOS/Tavlin"; });
    write_file(bundle / "Contents/MacOS/Tavlin", "old");
    write_file(root_ / "Pelmo-2.dmg", "image");
    const fs::path artifact = root_ / "Pelmo-2.dmg";

    image_ = {"Pelmo Desktop.app", "Applications"};
    EXPECT_EQ(error_of([&] { up::apply(artifact); }), "exit 0");
    ASSERT_EQ(spawned_.size(), 1u);
    ASSERT_EQ(spawned_[0].size(), 3u);
    EXPECT_EQ(spawned_[0][0], "/bin/sh");
    EXPECT_EQ(spawned_[0][1], "-c");
    const auto attach = ran_.front();
    ASSERT_EQ(attach.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(attach.begin(), attach.begin() + 5),
              (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint"}));
    const std::string mount = attach[5];
    EXPECT_EQ(attach[6], artifact.string());
    const auto lines = lines_of(spawned_[0][2]);
    ASSERT_EQ(lines.size(), 6u);
    const std::string q_bundle = "'" + bundle.string() + "'";
    EXPECT_EQ(lines[3].rfind("ditto '" + mount + "/Pelmo Desktop.app' " + q_bundle + " || {", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "hdiutil detach " + mount + " || true");
    EXPECT_EQ(lines[5], "open " + q_bundle);
    EXPECT_FALSE(ran("hdiutil", "detach"));  // the script detaches, after the copy

    // An image without a bundle is detached and refused.
    ran_.clear();
    image_ = {"README"};
    EXPECT_EQ(error_of([&] { up::apply(artifact); }), "UpdateError('No .app found inside Pelmo-2.dmg')");
    EXPECT_TRUE(ran("hdiutil", "detach"));

    // A signed installation takes only a signed bundle; an unsigned one takes any.
    ran_.clear();
    image_ = {"Pelmo Desktop.app"};
    signed_ = {bundle.string()};  // the installed bundle passes, the new one not
    EXPECT_EQ(error_of([&] { up::apply(artifact); }),
              "UpdateError('Pelmo-2.dmg failed signature verification, but the installed app is signed. Refusing "
              "to apply.')");
    EXPECT_TRUE(ran("hdiutil", "detach"));

    signed_.clear();
    spawned_.clear();
    EXPECT_EQ(error_of([&] { up::apply(artifact); }), "exit 0");
    EXPECT_EQ(spawned_.size(), 1u);

    core::update::change_seams([&](auto& s) { s.writable = [](const fs::path&) { return false; }; });
    EXPECT_EQ(error_of([&] { up::apply(artifact); }),
              "UpdateError('" + bundle.parent_path().string() +
                  " is not writable \u2014 install Pelmo Desktop somewhere writable (drag it into Applications) and "
                  "run this again.')");
}

TEST_F(ScriptedApply, WindowsInstallerStartsSilentlyAndThePublisherRuleOnlyWhenConfigured) {
    os_.select(platform::Os::Windows);
    core::update::change_seams([&](auto& s) { s.executable = root_ / "Tavlin/Tavlin.exe"; });
    write_file(root_ / "Setup 2.exe", "MZ");
    const fs::path artifact = root_ / "Setup 2.exe";

    EXPECT_EQ(error_of([&] { up::apply(artifact); }), "exit 0");
    EXPECT_EQ(spawned_, (std::vector<std::vector<std::string>>{{artifact.string(), "/SILENT", "/NORESTART"}}));
    EXPECT_FALSE(ran("powershell"));

    const std::string eku = "1.3.6.1.4.1.99999.1";
    core::update::change_seams([&](auto& s) { s.publisher_eku = eku; });
    const std::string refused = "UpdateError('Setup 2.exe is not signed by Helvo, and the installed app is "
                                "Helvo-signed or its signature could not be read. Refusing to apply.')";
    // No PowerShell: neither signature can be read, so every installer is refused.
    spawned_.clear();
    EXPECT_EQ(error_of([&] { up::apply(artifact); }), refused);
    EXPECT_TRUE(spawned_.empty());

    auto answer_for = [&](std::string installed, std::string candidate) {
        powershell_ = [=](const std::string& command) {
            return command.find("Tavlin.exe") != std::string::npos ? installed : candidate;
        };
    };
    const std::string ours_single = R"({"Status":"Valid","Subject":"CN=Helvo","Ekus":")" + eku + R"("})";
    const std::string ours_list = R"({"Status":"Valid","Subject":"CN=Helvo","Ekus":["1.3.6.1.5.5.7.3.3",")" + eku + R"("]})";
    const std::string unsigned_ = R"({"Status":"NotSigned","Subject":null,"Ekus":[]})";
    const struct {
        const char* why;
        std::string installed, candidate;
        bool accepted;
    } rows[] = {
        {"ours over ours (one text)", ours_list, ours_single, true},
        {"ours over unsigned", ours_list, unsigned_, false},
        {"unreadable installed, unsigned installer", "not json", unsigned_, false},
        {"unsigned local build takes anything", unsigned_, unsigned_, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        answer_for(row.installed, row.candidate);
        spawned_.clear();
        EXPECT_EQ(error_of([&] { up::apply(artifact); }), row.accepted ? "exit 0" : refused);
        EXPECT_EQ(spawned_.size(), row.accepted ? 1u : 0u);
    }
}

TEST(WindowsSignature, QueryCommandAndPublisherTest) {
    EXPECT_EQ(in::win_signature_command("C:\\Users\\O'Neil\\setup.exe"),
              "$s = Get-AuthenticodeSignature -LiteralPath 'C:\\Users\\O''Neil\\setup.exe'; [pscustomobject]@{ Status "
              "= $s.Status.ToString(); Subject = $s.SignerCertificate.Subject; Ekus = "
              "@($s.SignerCertificate.EnhancedKeyUsageList | ForEach-Object ObjectId) } | ConvertTo-Json -Compress");
    const std::string eku = "1.2.3";
    const struct {
        const char* record;
        std::string identity;
        bool expected;
    } rows[] = {
        {R"({"Status":"Valid","Ekus":"1.2.3"})", eku, true},
        {R"({"Status":"Valid","Ekus":["9","1.2.3"]})", eku, true},
        {R"({"Status":"Valid","Ekus":["1.2.3"]})", "", false},  // not configured
        {R"({"Status":"NotSigned","Ekus":["1.2.3"]})", eku, false},
        {R"({"Status":"Valid","Ekus":null})", eku, false},
        {R"({"Status":"Valid"})", eku, false},
        {R"({})", eku, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(in::sig_is_helvo(Json::parse(row.record), row.identity), row.expected) << row.record;
    EXPECT_FALSE(in::sig_is_helvo(std::nullopt, eku));
}

}  // namespace
