#pragma once
// The machine's time zone changed the way a desktop changes it: another zone file takes the
// place of /etc/localtime while TZ is unset, and nobody tells the program. The file is bound
// over /etc/localtime (through its link, onto the file it names) inside the private mount
// namespace of a MountSandbox, which must exist first; nothing outside the test process sees
// it. Undone, with TZ as it was, when the object ends.
#include <sys/mount.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/scoped_env.h"

namespace test_support {

class MachineZoneFile {
public:
    // Starts in `zone` (a name below /usr/share/zoneinfo), as if the program had been
    // started there.
    explicit MachineZoneFile(const std::string& zone) {
        change_to(zone);
        ::tzset();
    }
    ~MachineZoneFile() {
        if (bound_) ::umount2("/etc/localtime", MNT_DETACH);
        tz_unset_.reset();
        ::tzset();
    }
    MachineZoneFile(const MachineZoneFile&) = delete;
    MachineZoneFile& operator=(const MachineZoneFile&) = delete;

    // Puts another zone file in place; the program is not told.
    void change_to(const std::string& zone) {
        if (bound_ && ::umount2("/etc/localtime", MNT_DETACH) != 0) fail("umount /etc/localtime");
        bound_ = false;
        const std::string file = "/usr/share/zoneinfo/" + zone;
        if (::mount(file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) fail("bind " + file);
        bound_ = true;
    }

private:
    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
    // Ended in the destructor's body, so the zone is read again once TZ is back.
    std::optional<ScopedEnv> tz_unset_{std::in_place, "TZ", nullptr};
    bool bound_ = false;
};

}  // namespace test_support
