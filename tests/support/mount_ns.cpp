/*
 * Sets up real mounts for tests that run as root, inside a private mount namespace, and adds
 * helpers to run a program silently, run a function as nobody, write files and set modification
 * times. MountSandbox::create unshares the mount namespace, makes / recursively private, covers
 * /media, /mnt and /tmp with tmpfs, then test-mounts a small ext2 image. Every successful mount is
 * pushed onto mounted_, and the destructor detaches them in reverse order. mount_image calls mkfs
 * and mount through run_quiet; errors become std::runtime_error carrying the errno text.
 */
#include "mount_ns.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// errno is read when the exception is built, so `must` has to follow the failing call directly.
void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(errno_text(what));
}

}  // namespace

int run_quiet(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for args[0]; the child's stdin, stdout and stderr are /dev/null.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // 127 stands for a program that could not be started, as a shell reports it.
    if (rc != 0) return 127;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<MountSandbox> MountSandbox::create(std::string* why_not) {
    auto fail = [&](const std::string& what) -> std::unique_ptr<MountSandbox> {
        if (why_not) *why_not = errno_text(what);
        return nullptr;
    };
    if (geteuid() != 0) {
        // errno is set so that fail's text carries the EPERM message.
        errno = EPERM;
        return fail("not running as root");
    }
    // Each sandbox gets its own namespace: tests never see each other's mounts, and when
    // the process ends the namespace goes with it, taking the loop devices along.
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    // Without recursive private propagation, the mounts below could propagate to peer mounts
    // outside this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount --make-rprivate /");
    // The box exists before the tmpfs mounts, so an early return destroys it and its destructor
    // unmounts the mounts already pushed.
    std::unique_ptr<MountSandbox> box(new MountSandbox());
    for (const char* dir : {"/media", "/mnt", "/tmp"}) {
        ::mkdir(dir, 0755);
        if (mount("sandbox", dir, "tmpfs", 0, "mode=0755") != 0) return fail(std::string("tmpfs on ") + dir);
        box->mounted_.push_back(dir);
    }
    ::chmod("/tmp", 01777);
    // A loop mount is the one thing here that needs more than the namespace: try it once.
    try {
        // A 1 MiB ext2 image at /tmp/probe checks that loop mounts work at all.
        box->mount_image("/tmp/probe", "ext2", 1);
        box->unmount("/tmp/probe");
    } catch (const std::exception& e) {
        // The exception's message becomes the reason, and returning nullptr destroys the box,
        // undoing its mounts.
        if (why_not) *why_not = e.what();
        return nullptr;
    }
    return box;
}

MountSandbox::~MountSandbox() {
    // Reverse order takes later mounts, which may sit inside earlier ones, off first; MNT_DETACH
    // makes each a lazy detach, and failures are ignored.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

bool MountSandbox::kernel_has(const std::string& fstype) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        // Each /proc/filesystems line is an optional "nodev", a tab and the name, so
        // "nodev\ttmpfs" matches "tmpfs".
        if (tab != std::string::npos && line.substr(tab + 1) == fstype) return true;
    }
    return false;
}

bool MountSandbox::offers(const std::string& fstype) {
    const std::string fuse = "-fuse";
    // For "exfat-fuse", kernel FUSE must be present and /sbin/mount.exfat-fuse or
    // /usr/sbin/mount.exfat-fuse must be executable.
    if (!fstype.ends_with(fuse)) return kernel_has(fstype);
    if (!kernel_has("fuse")) return false;
    for (const char* dir : {"/sbin/", "/usr/sbin/"})
        if (::access((dir + std::string("mount.") + fstype).c_str(), X_OK) == 0) return true;
    return false;
}

std::string MountSandbox::mount_image(const std::string& mountpoint, const std::string& fstype, int size_mb) {
    // The counter starts at 1 and gives each image of this sandbox its own name under /tmp.
    const std::string image = "/tmp/image-" + std::to_string(++image_count_) + ".img";
    {
        std::ofstream f(image, std::ios::binary);
        if (!f) throw std::runtime_error("cannot create " + image);
    }
    // off_t is applied before multiplying, so large sizes cannot overflow int; 16 MiB gives a
    // sparse file of 16777216 bytes.
    must(::truncate(image.c_str(), off_t(size_mb) * 1024 * 1024) == 0, "truncate " + image);
    std::vector<std::string> mkfs;
    if (fstype == "vfat") mkfs = {"mkfs.vfat", image};
    else if (fstype == "exfat" || fstype == "exfat-fuse") mkfs = {"mkfs.exfat", image};
    else mkfs = {"mkfs." + fstype, "-q", "-F", image};
    if (run_quiet(mkfs) != 0) throw std::runtime_error("mkfs." + fstype + " failed");
    std::filesystem::create_directories(mountpoint);
    // util-linux sets the loop device to clear itself when the file system is unmounted.
    if (run_quiet({"mount", "-t", fstype, "-o", "loop", image, mountpoint}) != 0)
        throw std::runtime_error("mount -o loop " + image + " failed");
    // A mount point is recorded only after mount succeeds; a failed mkfs or mount leaves the image
    // file in the /tmp tmpfs.
    mounted_.push_back(mountpoint);
    // The image's blocks are already held by the loop device; the name is no longer needed.
    ::unlink(image.c_str());
    return mountpoint;
}

void MountSandbox::mount_tmpfs(const std::string& mountpoint, std::size_t size_bytes) {
    std::filesystem::create_directories(mountpoint);
    std::string options = "mode=0755";
    // With size 0 the option is omitted, so tmpfs uses its default limit.
    if (size_bytes > 0) options += ",size=" + std::to_string(size_bytes);
    must(::mount("ramdisk", mountpoint.c_str(), "tmpfs", 0, options.c_str()) == 0, "tmpfs on " + mountpoint);
    mounted_.push_back(mountpoint);
}

void MountSandbox::bind(const std::string& source, const std::string& target) {
    std::filesystem::create_directories(target);
    must(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
    mounted_.push_back(target);
}

void MountSandbox::unmount(const std::string& mountpoint) {
    // If the unmount fails, `must` throws before mounted_ is changed.
    must(::umount2(mountpoint.c_str(), MNT_DETACH) == 0, "umount " + mountpoint);
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
        if (*it == mountpoint) {
            // Only the most recent matching entry is removed; std::next(it).base() gives the
            // forward iterator to the same element.
            mounted_.erase(std::next(it).base());
            break;
        }
    }
}

std::optional<std::string> run_as_nobody(const std::function<std::string()>& fn) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of any program the child might exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        constexpr uid_t NOBODY = 65534;
        // Groups and gid are dropped before the uid, because after setresuid to nobody the process
        // may no longer change them.
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            setresuid(NOBODY, NOBODY, NOBODY) != 0)
            _exit(3);
        std::string out;
        try {
            out = fn();
        } catch (...) {
            // _exit skips atexit handlers and static destructors that belong to the parent's copy
            // of the program.
            _exit(4);
        }
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(5);
            done += std::size_t(n);
        }
        _exit(0);
    }
    // The parent must close its write end, or read would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, std::size_t(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any nonzero exit or death by signal discards whatever output was read.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // ios::trunc replaces any existing content.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << bytes;
}

void set_mtime(const std::string& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time unchanged.
    times[0].tv_nsec = UTIME_OMIT;
    const auto whole = static_cast<time_t>(seconds);
    times[1].tv_sec = whole;
    // The fraction becomes nanoseconds: 1.25 gives 1 s and 250000000 ns.
    times[1].tv_nsec = static_cast<long>((seconds - double(whole)) * 1e9);
    // AT_SYMLINK_NOFOLLOW changes a symbolic link itself, not its target.
    must(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

}  // namespace test_support
