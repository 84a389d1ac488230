#pragma once
// Real drives for tests: a private mount namespace per test process, with loop-mounted
// file-system images under /media and /mnt. Needs root (CAP_SYS_ADMIN); without it the
// sandbox reports why, and the test skips.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class MountSandbox {
public:
    // Moves this process into a fresh private mount namespace and mounts a tmpfs over
    // /media, /mnt and /tmp (images live there, so nothing outlives the test). Nothing, with
    // the reason in *why_not, when the system does not allow it. The process must be
    // single-threaded.
    static std::unique_ptr<MountSandbox> create(std::string* why_not);
    ~MountSandbox();
    MountSandbox(const MountSandbox&) = delete;
    MountSandbox& operator=(const MountSandbox&) = delete;

    // Whether the kernel offers a file system type (e.g. "vfat") for images.
    static bool kernel_has(const std::string& fstype);
    // Whether images of `fstype` can be mounted here: the kernel's file system, or for a
    // type ending in "-fuse" (e.g. "exfat-fuse") the kernel's FUSE and the type's mount helper.
    static bool offers(const std::string& fstype);

    // Makes an image of `size_mb` MiB with `fstype` (ext4, ext2, vfat, exfat, exfat-fuse), loop-mounts it at
    // `mountpoint` (created) and returns the mount point. The loop device is released
    // when the mount goes away. Throws std::runtime_error on failure.
    std::string mount_image(const std::string& mountpoint, const std::string& fstype = "ext4", int size_mb = 16);
    // A tmpfs (no physical device) at `mountpoint`, holding at most `size_bytes` of file
    // data (rounded up to whole pages; 0: the system's default of half the memory).
    void mount_tmpfs(const std::string& mountpoint, std::size_t size_bytes = 0);
    // Binds `source` at `target` (created).
    void bind(const std::string& source, const std::string& target);
    // Unmounts what is mounted at `mountpoint`.
    void unmount(const std::string& mountpoint);

private:
    MountSandbox() = default;
    std::vector<std::string> mounted_;  // in mount order; undone in reverse
    int image_count_ = 0;
};

// Runs a program (looked up on PATH) with output discarded; returns its exit status.
int run_quiet(const std::vector<std::string>& argv);

// Runs `fn` in a forked child that dropped to the unprivileged user nobody (65534) and
// returns what it returned; nothing when the child could not drop privileges or died.
std::optional<std::string> run_as_nobody(const std::function<std::string()>& fn);

// Creates the folders of `path` and a file there holding `bytes`.
void write_file(const std::string& path, const std::string& bytes = "");
// Sets a file's modification time (seconds since the epoch, links not followed).
void set_mtime(const std::string& path, double seconds);

}  // namespace test_support

// Makes `var` a MountSandbox or skips the test with the reason.
#define TAVLIN_MOUNT_SANDBOX_OR_SKIP(var)                                              \
    std::string var##_why_not;                                                         \
    auto var = ::test_support::MountSandbox::create(&var##_why_not);                   \
    if (!var) GTEST_SKIP() << "needs a private mount namespace with loop mounts (run as root): " \
                           << var##_why_not
