// The Linux swap under fire: whenever the apply or its script is killed, the installation
// root holds the old or the new build and that build starts.
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "support/mount_ns.h"
#include "support/seccomp.h"
#include "updater_test_support.h"

namespace {

using namespace updater_test;
namespace up = core::update::updater;
namespace in = core::update::updater::detail;
using Clock = std::chrono::steady_clock;

// How often `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The children of this process, from /proc.
std::set<pid_t> own_children() {
    std::set<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the command name: state, parent, ...
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// This process adopts every orphan of its descendants while it lives (the swap script is
// started through a double fork), so a trial is over when it has no children of its own
// left.
class AdoptOrphans {
public:
    AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// An installation in "apps dir/Tavlin" whose executable stands for the program: it prints
// the version beside it. The archive holds the next build laid out the same way.
class LinuxSwap : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        apps_ = root_ / "apps dir";
        install_ = apps_ / "Tavlin";
        core::update::change_seams([&](auto& s) { s.executable = install_ / "Tavlin"; });
        core::update::change_seams([&](auto& s) { s.exit = [](int) {}; });  // the apply then throws ProcessExit
        // The script's one-second pause only orders it after the apply's exit; it is cut
        // here so that the random kills fall on the moves rather than on the pause.
        write_file(root_ / "bin" / "sleep", "#!/bin/sh\nexit 0\n");
        fs::permissions(root_ / "bin" / "sleep", fs::perms::owner_all);
        write_build(root_ / "stage" / "Tavlin", "2.0.0");
        archive_ = root_ / "Tavlin-2.0.0.tar.gz";
        auto r = base::process::run({"tar", "-czf", archive_.string(), "-C", (root_ / "stage").string(), "Tavlin"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    static void write_build(const fs::path& dir, const std::string& version) {
        write_file(dir / "Tavlin", "#!/bin/sh\necho \"started $(cat \"$(dirname \"$0\")/VERSION\")\"\n");
        fs::permissions(dir / "Tavlin", fs::perms::owner_all);
        write_file(dir / "VERSION", version);
    }

    void install_old() {
        fs::remove_all(apps_);
        write_build(install_, "1.0.0");
    }

    // Runs the apply in a child of its own process group, with no output and the cut pause.
    pid_t start_apply() {
        const std::string path = (root_ / "bin").string() + ":" + std::getenv("PATH");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("PATH", path.c_str(), 1);
            try {
                up::apply(archive_);
            } catch (const in::ProcessExit&) {
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(2);
        }
        if (pid > 0) ::setpgid(pid, pid);
        return pid;
    }

    // Kills (when asked) the apply, the script and all they started, and reaps every one.
    // Children this process had before the trial (a web view's helpers) are left alone.
    // False when something is still alive at the deadline.
    //
    // A trial is over only once every process group it made is empty: a killed process
    // stays in its group until reaped, and its children were handed to this process
    // before that, so no rm of the script can still be at work in the folders the next
    // trial clears.
    static bool end_trial(pid_t apply_pid, const std::set<pid_t>& before, bool kill_all, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        std::set<pid_t> groups{apply_pid};
        for (;;) {
            bool groups_empty = true;
            for (pid_t group : groups) {
                if (kill_all) ::kill(-group, SIGKILL);
                if (::kill(-group, 0) == 0 || errno != ESRCH) groups_empty = false;
            }
            bool children_left = false;
            for (pid_t child : own_children()) {
                if (before.count(child)) continue;
                children_left = true;
                const pid_t group = ::getpgid(child);
                if (group > 0 && group != ::getpgrp()) groups.insert(group);
                if (kill_all) ::kill(child, SIGKILL);
                int status = 0;
                ::waitpid(child, &status, WNOHANG);
            }
            if (groups_empty && !children_left) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // "1.0.0" or "2.0.0" when the root holds that build and it starts; else what is wrong.
    std::string root_state() const {
        if (fs::symlink_status(install_).type() != fs::file_type::directory) {
            std::string seen;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(apps_, ec)) seen += " " + e.path().filename().string();
            return "no installation folder; beside it:" + seen;
        }
        const std::string version = read_file(install_ / "VERSION");
        if (version != "1.0.0" && version != "2.0.0") return "VERSION " + version;
        auto r = base::process::run({(install_ / "Tavlin").string()});
        if (r.exit_code != 0 || r.out != "started " + version + "\n")
            return "does not start: status " + std::to_string(r.exit_code) + " " + r.out + r.err;
        return version;
    }

    fs::path apps_, install_, archive_;
};

TEST_F(LinuxSwap, KilledAtAnyMomentTheRootHoldsTheOldOrTheNewBuildAndItStarts) {
    AdoptOrphans adopt;
    const auto began = Clock::now();

    // How long an undisturbed apply takes until its script has started the new build.
    double span = 0;
    for (int i = 0; i < 3; ++i) {
        install_old();
        const auto before = own_children();
        const auto start = Clock::now();
        const pid_t pid = start_apply();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(end_trial(pid, before, false, 30.0)) << "the undisturbed apply and its script did not finish";
        span = std::max(span, std::chrono::duration<double>(Clock::now() - start).count());
        ASSERT_EQ(root_state(), "2.0.0") << log_text();
    }

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.0, span);
    int whole = 0, old_seen = 0;
    std::vector<std::string> failures;
    for (int trial = 0; trial < 100; ++trial) {
        install_old();
        const double at = moment(random);
        const auto before = own_children();
        const auto start = Clock::now();
        const pid_t pid = start_apply();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_until(start + std::chrono::duration<double>(at));
        ASSERT_TRUE(end_trial(pid, before, true, 30.0)) << "processes of trial " << trial << " outlived SIGKILL";
        const std::string state = root_state();
        if (state == "1.0.0" || state == "2.0.0") {
            ++whole;
            old_seen += state == "1.0.0";
        } else {
            failures.push_back("trial " + std::to_string(trial) + " killed at " + std::to_string(at * 1000) +
                               " ms: " + state);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::string report;
    for (const auto& f : failures) report += f + "\n";
    EXPECT_EQ(whole, 100) << "seed " << seed << ", span " << span * 1000 << " ms\n" << report;
    std::cout << "[ swap-kill ] " << whole << " of 100 whole (" << old_seen << " old, " << whole - old_seen
              << " new), span " << span * 1000 << " ms, " << seconds << " s, seed " << seed << "\n";
}

// What a swap interrupted between its moves (by an earlier build's script, or a power cut)
// leaves: no installation root, the old build aside or the new one still staged. A start
// from either puts that folder back at the root, and only when nothing stands at the root.
TEST_F(LinuxSwap, AStartFromWhatAnInterruptedSwapLeftPutsTheInstallationBack) {
    enum class Root { missing, whole, empty_folder };
    const struct {
        const char* why;
        Root root;
        std::string running_from;  // below "apps dir"
        std::string expected;      // the root's state afterwards
        bool moved;
    } rows[] = {
        {"old build aside", Root::missing, "Tavlin.pelmo-old", "1.0.0", true},
        {"new build staged", Root::missing, "pelmo-update-Ab12Cd/Tavlin", "2.0.0", true},
        {"root present: nothing moves", Root::whole, "Tavlin.pelmo-old", "1.0.0", false},
        {"a folder that appeared at the root, even an empty one, is never replaced", Root::empty_folder,
         "Tavlin.pelmo-old", "VERSION ", false},
        {"a start from the root itself", Root::whole, "Tavlin", "1.0.0", false},
        {"a copy whose name only contains the staging prefix is no staged build", Root::missing,
         "old-pelmo-update-copy/Tavlin", "no installation folder", false},
        {"a folder named like a staging folder but without its mark is no staged build", Root::missing,
         "pelmo-update-backup/Tavlin", "no installation folder", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(apps_);
        fs::remove_all(data_dir());
        write_build(apps_ / "Tavlin.pelmo-old", "1.0.0");
        write_build(apps_ / "pelmo-update-Ab12Cd" / "Tavlin", "2.0.0");
        mark_update_folder(apps_ / "pelmo-update-Ab12Cd");
        write_build(apps_ / "old-pelmo-update-copy" / "Tavlin", "0.9.0");
        write_build(apps_ / "pelmo-update-backup" / "Tavlin", "0.8.0");
        if (row.root == Root::whole) write_build(install_, "1.0.0");
        if (row.root == Root::empty_folder) fs::create_directories(install_);
        const fs::path running = apps_ / row.running_from;
        core::update::change_seams([&](auto& s) { s.executable = running / "Tavlin"; });

        up::restore_interrupted_swap();
        EXPECT_EQ(root_state().substr(0, row.expected.size()), row.expected) << log_text();
        EXPECT_EQ(fs::exists(running), !row.moved);
        if (row.moved) {
            EXPECT_NE(log_text().find("[updater] installation was missing after an interrupted update; put back " +
                                      install_.string() + " from " + running.string() + "\n"),
                      std::string::npos)
                << log_text();
        } else {
            // Nothing to put back is nothing to say either.
            EXPECT_EQ(log_text(), "");
        }
    }
}

// A start removes what earlier updates left beside the installation, but never a folder
// whose update still runs: that update holds the folder's lock.
TEST_F(LinuxSwap, AStartRemovesLeftoversThatNoRunningUpdateOwns) {
    const fs::path elsewhere = root_ / "elsewhere";
    write_build(elsewhere, "3.0.0");
    for (bool whole_root : {true, false}) {
        SCOPED_TRACE(whole_root ? "whole root" : "root without its executable");
        fs::remove_all(apps_);
        if (whole_root)
            write_build(install_, "1.0.0");
        else
            write_file(install_ / "VERSION", "1.0.0");
        write_build(apps_ / "pelmo-update-dead01" / "Tavlin", "2.0.0");  // a killed apply's
        mark_update_folder(apps_ / "pelmo-update-empty1");                // put back by a start
        write_build(apps_ / "pelmo-update-live01" / "Tavlin", "2.0.0");
        for (const char* name : {"pelmo-update-dead01", "pelmo-update-live01"}) mark_update_folder(apps_ / name);
        write_build(apps_ / "Tavlin.pelmo-old", "0.9.0");
        write_build(apps_ / "Other", "0.1.0");
        fs::create_directory_symlink(elsewhere, apps_ / "pelmo-update-link01");
        base::UniqueFd live(::open((apps_ / "pelmo-update-live01").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(live);
        ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);

        in::remove_update_leftovers();
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(apps_)) left.insert(e.path().filename().string());
        std::set<std::string> expected = {"Tavlin", "pelmo-update-live01", "Other", "pelmo-update-link01"};
        // The aside copy goes only when the root beside it is whole.
        if (!whole_root) expected.insert("Tavlin.pelmo-old");
        EXPECT_EQ(left, expected) << log_text();
        EXPECT_EQ(read_file(elsewhere / "VERSION"), "3.0.0");
        EXPECT_NE(log_text().find("[updater] removed what an earlier update left: " +
                                  (apps_ / "pelmo-update-dead01").string() + "\n"),
                  std::string::npos)
            << log_text();

        // Once its update has ended, its folder goes too.
        live.reset();
        in::remove_update_leftovers();
        EXPECT_FALSE(fs::exists(apps_ / "pelmo-update-live01"));
    }
}

// A start removes beside the installation only what an update made there, and only on
// that folder's own mount: never a folder of the user's named like one, never what a link
// points to, never what is mounted inside a leftover (a bind mount of the same file system
// included, which has the same device number). Once the mounts are gone a later start
// finishes. The same holds where openat2 is refused (an older kernel, a sandbox).
TEST_F(LinuxSwap, AStartRemovesOnlyWhatAnUpdateMadeAndNeverThroughALinkOrAMount) {
    TAVLIN_MOUNT_SANDBOX_OR_SKIP(box);
    const std::string mark(in::UPDATE_FOLDER_MARK);
    const auto names_in = [](const fs::path& dir) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    };
    for (const bool with_openat2 : {true, false}) {
        SCOPED_TRACE(with_openat2 ? "with openat2" : "openat2 refused (ENOSYS)");
        const auto start = [&] {
            if (with_openat2)
                in::remove_update_leftovers();
            else
                test_support::with_failing_syscall(SYS_openat2, ENOSYS, [] { in::remove_update_leftovers(); });
        };
        // /tmp is the sandbox's own: everything is made afresh in it.
        fs::remove_all(root_);
        write_build(install_, "1.0.0");
        const fs::path user = root_ / "user data", elsewhere = root_ / "elsewhere", linked = root_ / "linked";
        write_file(user / "photo.jpg", "user bytes");
        write_file(elsewhere / "notes.txt", "elsewhere bytes");
        write_build(linked / "Tavlin", "2.0.0");
        mark_update_folder(linked);

        const fs::path dead = apps_ / "pelmo-update-dead01";
        write_build(dead / "Tavlin", "2.0.0");
        mark_update_folder(dead);
        fs::create_directory_symlink(elsewhere, dead / "Tavlin" / "to-elsewhere");
        fs::create_symlink(elsewhere / "notes.txt", dead / "notes-link");
        box->bind(user.string(), (dead / "deep" / "m").string());  // the same file system
        box->mount_tmpfs((dead / "t").string());                   // another one
        write_file(dead / "t" / "drive.txt", "drive bytes");
        write_build(apps_ / "pelmo-update-clean1" / "Tavlin", "2.0.0");
        mark_update_folder(apps_ / "pelmo-update-clean1");
        write_file(apps_ / "pelmo-update-notes" / "todo.txt", "user notes");   // not the name's shape
        write_file(apps_ / "pelmo-update-backup" / "old.txt", "user backup");  // the shape, no mark
        write_file(apps_ / "pelmo-update-file01", "a file of the user's");
        fs::create_directory_symlink(linked, apps_ / "pelmo-update-link01");
        box->bind(linked.string(), (apps_ / "pelmo-update-bound1").string());  // the leftover's name a mount point
        const fs::path mark_mounted = apps_ / "pelmo-update-mark01";
        write_build(mark_mounted / "Tavlin", "2.0.0");
        mark_update_folder(mark_mounted);
        ASSERT_EQ(::mount((mark_mounted / mark).c_str(), (mark_mounted / mark).c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);

        start();
        EXPECT_EQ(names_in(apps_), (std::set<std::string>{"Tavlin", "pelmo-update-dead01", "pelmo-update-notes",
                                                          "pelmo-update-backup", "pelmo-update-file01",
                                                          "pelmo-update-link01", "pelmo-update-bound1",
                                                          "pelmo-update-mark01"}))
            << log_text();
        EXPECT_EQ(read_file(user / "photo.jpg"), "user bytes");
        EXPECT_EQ(read_file(dead / "t" / "drive.txt"), "drive bytes");
        EXPECT_EQ(read_file(elsewhere / "notes.txt"), "elsewhere bytes");
        EXPECT_EQ(names_in(linked), (std::set<std::string>{"Tavlin", mark}));
        EXPECT_EQ(read_file(linked / "Tavlin" / "VERSION"), "2.0.0");
        EXPECT_EQ(read_file(apps_ / "pelmo-update-notes" / "todo.txt"), "user notes");
        EXPECT_EQ(read_file(apps_ / "pelmo-update-backup" / "old.txt"), "user backup");
        EXPECT_EQ(read_file(apps_ / "pelmo-update-file01"), "a file of the user's");
        // Of the leftover, the mount points stay with the folders above them, and its mark.
        EXPECT_EQ(names_in(dead), (std::set<std::string>{"deep", "t", mark}));
        EXPECT_EQ(names_in(dead / "deep"), (std::set<std::string>{"m"}));

        const std::string log = log_text();
        EXPECT_NE(log.find("[updater] removed what an earlier update left: " + (apps_ / "pelmo-update-clean1").string() +
                           "\n"),
                  std::string::npos)
            << log;
        // One line for the leftover, whatever stays in it: the first mount point and how
        // many more.
        const std::string said = "[updater] left " + dead.string() + ": another file system is mounted at ";
        ASSERT_NE(log.find(said), std::string::npos) << log;
        const std::string line = log.substr(log.find(said), log.find('\n', log.find(said)) - log.find(said));
        EXPECT_TRUE(line == said + (dead / "deep" / "m").string() + " and at 1 more place, which stay with the folders above" ||
                    line == said + (dead / "t").string() + " and at 1 more place, which stay with the folders above")
            << line;
        EXPECT_EQ(log.find("left " + dead.string()), log.rfind("left " + dead.string())) << log;
        EXPECT_EQ(log.find("could not remove"), std::string::npos) << log;
        // A mark that is itself a mount point is said as a mount point: the rest goes.
        EXPECT_EQ(names_in(mark_mounted), (std::set<std::string>{mark}));
        EXPECT_NE(log.find("[updater] left " + mark_mounted.string() + ": another file system is mounted at " +
                           (mark_mounted / mark).string() + ", which stays with the folders above\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("removed what an earlier update left: " + dead.string()), std::string::npos) << log;
        // What is not an update's is not even mentioned.
        for (const char* name : {"pelmo-update-notes", "pelmo-update-backup", "pelmo-update-file01",
                                 "pelmo-update-link01", "pelmo-update-bound1"})
            EXPECT_EQ(log.find((apps_ / name).string()), std::string::npos) << name << "\n" << log;

        // Once nothing is mounted there, the next start removes the rest.
        box->unmount((dead / "deep" / "m").string());
        box->unmount((dead / "t").string());
        box->unmount((apps_ / "pelmo-update-bound1").string());
        ASSERT_EQ(::umount2((mark_mounted / mark).c_str(), MNT_DETACH), 0) << std::strerror(errno);
        start();
        EXPECT_FALSE(fs::exists(dead)) << log_text();
        EXPECT_FALSE(fs::exists(mark_mounted)) << log_text();
        EXPECT_NE(log_text().find("[updater] removed what an earlier update left: " + dead.string() + "\n"),
                  std::string::npos)
            << log_text();
        EXPECT_EQ(read_file(user / "photo.jpg"), "user bytes");
        EXPECT_EQ(read_file(linked / "Tavlin" / "VERSION"), "2.0.0");
    }
}


// Makes `depth` folders "d" inside each other below `top` (created), with a file in the
// deepest one, through descriptors: the paths grow far past what one path may hold.
void make_nest(const fs::path& top, int depth) {
    fs::create_directories(top);
    base::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth && fd; ++i) {
        if (::mkdirat(fd.get(), "d", 0700) != 0) throw std::runtime_error(std::string("mkdirat: ") + std::strerror(errno));
        fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd || !base::UniqueFd(::openat(fd.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)))
        throw std::runtime_error("cannot finish the nest");
}

// What only an update made goes: the mark must be a regular file that names the very folder
// it lies in, and the folder's name must have the shape an apply gives it, whatever the
// mark says. Earlier builds wrote an empty mark; such a folder goes only as an update left
// it.
TEST_F(LinuxSwap, AStartTellsAnUpdatesFolderFromACopyOfOne) {
    const std::string mark(in::UPDATE_FOLDER_MARK);
    const fs::path real = root_ / "a real leftover" / "pelmo-update-Re41Ab";
    write_build(real / "Tavlin", "2.0.0");
    mark_update_folder(real);
    const auto own_mark = [](const fs::path& dir) { mark_update_folder(dir); };
    const std::string looks_like =
        " looks like an earlier update's folder but its mark names another; left alone (10 bytes)\n";
    const struct {
        const char* why;
        std::string name;
        std::function<void(const fs::path& dir)> make;  // the folder exists, with photo.jpg
        bool removed;
        bool said = false;  // kept with the line `looks_like`
    } rows[] = {
        {"its own mark", "pelmo-update-Ab12Cd", own_mark, true},
        {"a mark copied from a real leftover into a folder of the exact shape", "pelmo-update-photos",
         [&](const fs::path& dir) { fs::copy_file(real / mark, dir / mark); }, false},
        // The mark names the very folder name, but another folder.
        {"a folder of the user's made at a leftover's name, holding a copy of its mark", real.filename().string(),
         [&](const fs::path& dir) { fs::copy_file(real / mark, dir / mark); }, false, true},
        // The mark names the very folder, by another name.
        {"a leftover the user renamed and filled with photos", "pelmo-update-photos",
         [&](const fs::path& dir) {
             const fs::path made = dir.parent_path() / "pelmo-update-Rn12Cd";
             fs::rename(dir, made);
             mark_update_folder(made);
             fs::rename(made, dir);
         },
         false},
        {"a whole leftover copied under another name", "pelmo-update-Cp12Cd",
         [&](const fs::path& dir) {
             fs::remove_all(dir);
             fs::copy(real, dir, fs::copy_options::recursive);
         },
         false},
        {"a longer name with a mark of its own", "pelmo-update-Ab12Cd7", own_mark, false},
        {"a name with a character that is no letter or digit, with a mark of its own", "pelmo-update-Ab_2Cd", own_mark,
         false},
        {"a shorter name with a mark of its own", "pelmo-update-Ab12C", own_mark, false},
        {"the mark a link to a real mark", "pelmo-update-Ln12Cd",
         [&](const fs::path& dir) { fs::create_symlink(real / mark, dir / mark); }, false},
        {"the mark a link to its own mark's copy", "pelmo-update-Ln34Cd",
         [&](const fs::path& dir) {
             mark_update_folder(dir);
             fs::rename(dir / mark, root_ / "moved mark");
             fs::create_symlink(root_ / "moved mark", dir / mark);
         },
         false},
        {"the mark a folder", "pelmo-update-Fo12Cd", [&](const fs::path& dir) { fs::create_directory(dir / mark); },
         false},
        {"a mark of other text", "pelmo-update-Tx12Cd", [&](const fs::path& dir) { write_file(dir / mark, "mine\n"); },
         false},
        // Earlier builds' marks are empty.
        {"an empty mark beside the user's files", "pelmo-update-Em12Cd",
         [&](const fs::path& dir) { write_file(dir / mark, ""); }, false},
        {"an empty mark with only a build beside it", "pelmo-update-Em34Cd",
         [&](const fs::path& dir) {
             fs::remove(dir / "photo.jpg");
             write_file(dir / mark, "");
             write_build(dir / "Tavlin", "1.0.0");
         },
         true},
        {"an empty mark alone", "pelmo-update-Em56Cd",
         [&](const fs::path& dir) {
             fs::remove(dir / "photo.jpg");
             write_file(dir / mark, "");
         },
         true},
        {"an empty mark beside a file named as the build", "pelmo-update-Em78Cd",
         [&](const fs::path& dir) {
             fs::remove(dir / "photo.jpg");
             write_file(dir / mark, "");
             write_file(dir / "Tavlin", "user bytes");
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(apps_);
        fs::remove(data_dir() / "startup.log");
        write_build(install_, "1.0.0");
        const fs::path dir = apps_ / row.name;
        write_file(dir / "photo.jpg", "user bytes");
        row.make(dir);
        in::remove_update_leftovers();
        EXPECT_EQ(!fs::exists(dir), row.removed) << log_text();
        if (!row.removed) {
            if (fs::exists(dir / "photo.jpg")) {
                EXPECT_EQ(read_file(dir / "photo.jpg"), "user bytes");
            }
            if (row.said) {
                // One line, whole, and no other about it.
                EXPECT_EQ(count_of(log_text(), "  [updater] " + dir.string() + looks_like), 1u) << log_text();
                EXPECT_EQ(count_of(log_text(), dir.string()), 1u) << log_text();
            } else {
                // What is not an update's is not even mentioned.
                for (const char* after : {"\n", ": ", "/", " "}) {
                    EXPECT_EQ(log_text().find(dir.string() + after), std::string::npos) << log_text();
                }
            }
        }
        EXPECT_EQ(read_file(real / "Tavlin" / "VERSION"), "2.0.0");
    }
}

// A leftover nested far deeper than the descriptors a process may open goes whole, without
// a descriptor more than a shallow one needs.
TEST_F(LinuxSwap, ALeftoverNestedThousandsDeepGoesWithAFewDescriptors) {
    write_build(install_, "1.0.0");
    const fs::path leftover = apps_ / "pelmo-update-Deep01";
    make_nest(leftover, 5000);
    mark_update_folder(leftover);
    write_file(apps_ / "Other" / "keep.txt", "kept");

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // What the test process has open now, and some room: far less than the depth.
    int open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    struct rlimit tight = before;
    tight.rlim_cur = rlim_t(open_now + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    in::remove_update_leftovers();
    ::setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_FALSE(fs::exists(leftover)) << log_text().substr(0, 2000);
    EXPECT_NE(log_text().find("[updater] removed what an earlier update left: " + leftover.string() + "\n"),
              std::string::npos)
        << log_text().substr(0, 2000);
    EXPECT_EQ(read_file(apps_ / "Other" / "keep.txt"), "kept");
}

// Sets or clears the immutable attribute of a file or folder; false where the file system
// or the caller's rights do not allow it.
bool set_immutable(const fs::path& path, bool on) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// Thousands of files that cannot be removed cost a line or two a start, not one each: the
// leftover's one line gives their count and the first reason. Once they can go, a start
// removes them.
TEST_F(LinuxSwap, EntriesThatCannotBeRemovedCostOneLineAStart) {
    write_build(install_, "1.0.0");
    const fs::path leftover = apps_ / "pelmo-update-Lock01";
    const fs::path locked = leftover / "Tavlin" / "locked";
    for (int i = 0; i < 2000; ++i) write_file(locked / ("f" + std::to_string(i)), "x");
    mark_update_folder(leftover);
    // Root removes from a read-only folder, but not from an immutable one.
    std::string reason;
    std::function<void()> unlock;
    if (::geteuid() == 0) {
        if (!set_immutable(locked, true)) GTEST_SKIP() << "this file system cannot make a folder immutable";
        reason = "Operation not permitted";
        unlock = [&] { set_immutable(locked, false); };
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
        // Never throws: the guard below calls it again once the folder is gone.
        unlock = [&] {
            std::error_code ec;
            fs::permissions(locked, fs::perms::owner_all, ec);
        };
    }
    struct Unlock {
        std::function<void()>& fn;
        ~Unlock() { fn(); }
    } unlock_at_end{unlock};

    const auto lines = [&] {
        const std::string log = log_text();
        return std::count(log.begin(), log.end(), '\n');
    };
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const auto before = lines();
        in::remove_update_leftovers();
        EXPECT_LE(lines() - before, 5);
        EXPECT_TRUE(fs::exists(leftover / std::string(in::UPDATE_FOLDER_MARK))) << "the mark went before the folder";
    }
    const std::string log = log_text();
    const std::string said = "[updater] left " + leftover.string() + ": 2000 entries could not be removed, the first " +
                             locked.string() + "/f";
    ASSERT_NE(log.find(said), std::string::npos) << log.substr(0, 3000);
    EXPECT_NE(log.find(": " + reason + "\n", log.find(said)), std::string::npos) << log.substr(0, 3000);

    unlock();
    in::remove_update_leftovers();
    EXPECT_FALSE(fs::exists(leftover)) << log_text().substr(0, 3000);
}

// A leftover that moved with its folder to another disk (a copy there, the original gone),
// or whose disk numbers inodes afresh at each mount, no longer holds a mark that names it.
// It stays, as a copy of the user's would, but each start says it once, with its size, so
// that the user can find it and remove it.
TEST_F(LinuxSwap, ALeftoverWhoseMarkNamesAnotherInodeStaysAndIsSaidOnceAStart) {
    write_build(install_, "1.0.0");
    const fs::path before = root_ / "other disk" / "pelmo-update-Mv12Cd";
    write_file(before / "Tavlin" / "lib.so", std::string(5000, 'x'));
    write_file(before / "Tavlin" / "VERSION", "2.0.0");
    mark_update_folder(before);
    const fs::path moved = apps_ / before.filename();
    fs::copy(before, moved, fs::copy_options::recursive);
    fs::remove_all(before);

    const std::string line = "  [updater] " + moved.string() +
                             " looks like an earlier update's folder but its mark names another; left alone (5005 bytes)\n";
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        in::remove_update_leftovers();
        EXPECT_EQ(read_file(moved / "Tavlin" / "lib.so").size(), 5000u);
        EXPECT_EQ(count_of(log_text(), line), std::size_t(start)) << log_text();
        EXPECT_EQ(count_of(log_text(), moved.string()), std::size_t(start)) << log_text();
    }
}

// A folder moved out of a leftover while the sweep is deep inside it: the way back up
// through ".." then leads into the folder it landed in, whose entries of the same names
// are the user's. The sweep stops there and the user's files stay; a later start finishes
// what is left of the leftover.
TEST_F(LinuxSwap, AFolderMovedOutOfALeftoverMidRemovalNeverLeadsItIntoTheUsersFolder) {
    write_build(install_, "1.0.0");
    const fs::path leftover = apps_ / "pelmo-update-Race01";
    const fs::path build = leftover / "Tavlin";
    // Two nests deeper than the folders the removal keeps open: whichever it empties first,
    // it climbs back to `build` through "..", with the other one still to do.
    make_nest(build / "lib", 24);
    make_nest(build / "share", 24);
    for (const char* name : {"f0", "f1", "f2", "d/keep/doc.txt"}) write_file(build / name, "update bytes");
    mark_update_folder(leftover);
    const fs::path user = root_ / "user files";
    const std::vector<std::string> users_files = {"f0", "f1", "f2", "d/keep/doc.txt", "lib/notes.txt",
                                                  "share/photo.jpg"};
    for (const auto& name : users_files) write_file(user / name, "the user's " + name);

    // At the removal's first step back up through "..", the nest it is in moves into the
    // user's folder.
    std::string moved_nest;
    test_support::SyscallTrap trap(
        {SYS_openat},
        [&](const test_support::SyscallTrap::Call& call) {
            if (!call.ours || !moved_nest.empty()) return;
            if (std::string_view(reinterpret_cast<const char*>(call.args[1])) != "..") return;
            const fs::path from = fs::read_symlink("/proc/self/fd/" + std::to_string(int(call.args[0])));
            moved_nest = from.lexically_relative(build).begin()->string();
            fs::rename(build / moved_nest, user / "moved in");
        },
        [] { in::remove_update_leftovers(); });
    trap.join();
    ASSERT_TRUE(moved_nest == "lib" || moved_nest == "share") << "the removal never climbed back: " << moved_nest;

    for (const auto& name : users_files) EXPECT_EQ(read_file(user / name), "the user's " + name) << log_text();
    EXPECT_NE(log_text().find("[updater] left " + leftover.string() + ": 1 entry could not be removed, the first " +
                              build.string() + ": moved while it was being removed\n"),
              std::string::npos)
        << log_text();

    in::remove_update_leftovers();
    EXPECT_FALSE(fs::exists(leftover)) << log_text();
    for (const auto& name : users_files) EXPECT_EQ(read_file(user / name), "the user's " + name) << log_text();
    EXPECT_TRUE(fs::is_directory(user / "moved in"));
}

// The start's sweep yields to all other work: its removals run on a thread of the idle
// scheduling class and the idle disk class, and only that thread is lowered.
TEST_F(LinuxSwap, TheSweepRemovesAtIdlePriorityOnAThreadOfItsOwn) {
    write_build(install_, "1.0.0");
    const fs::path leftover = apps_ / "pelmo-update-Idle01";
    write_build(leftover / "Tavlin", "2.0.0");
    mark_update_folder(leftover);

    // Read while the sweep removes its first entry.
    pid_t sweeper = 0, starter = 0;
    int policy = -1, io_priority = -1;
    {
        test_support::SyscallTrap trap(
            {SYS_unlinkat},
            [&](const test_support::SyscallTrap::Call& call) {
                if (!call.ours || sweeper != 0) return;
                sweeper = call.tid;
                policy = ::sched_getscheduler(call.tid);
                constexpr int IOPRIO_WHO_PROCESS = 1;
                io_priority = int(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, call.tid));
            },
            [&] {
                starter = ::gettid();
                in::start_leftover_sweep();
            });
        trap.join();
        in::wait_for_leftover_sweep();
    }
    EXPECT_FALSE(fs::exists(leftover)) << log_text();
    ASSERT_NE(sweeper, 0) << "the sweep removed nothing";
    EXPECT_NE(sweeper, starter);
    EXPECT_EQ(policy, SCHED_IDLE);
    constexpr int IOPRIO_CLASS_SHIFT = 13, IOPRIO_CLASS_IDLE = 3;
    EXPECT_EQ(io_priority >> IOPRIO_CLASS_SHIFT, IOPRIO_CLASS_IDLE) << "io priority " << io_priority;
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER) << "the caller's thread was lowered too";
}

}  // namespace
