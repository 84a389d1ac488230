#pragma once
// Wall-clock time in the machine's time zone, as the zone is at the moment of each
// conversion: a desktop may replace /etc/localtime while the program runs. The zone is read
// here (TZ, else /etc/localtime, as the C library reads them) into a snapshot of its own, and
// each conversion works on one snapshot from start to end, never on the C library's zone,
// which belongs to the whole process and changes under any thread that calls tzset.
//
// Threads: every function may run on any thread; the snapshot of the zone as it is now is
// shared, read-only, and replaced only when the zone file or TZ changed.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace base::clock {

// While one lives on a thread, that thread's conversions use the machine's zone as it was when
// the first of them began, instead of looking at it at every conversion: a call that converts
// many times (a scan, a listing) reads all its times in one zone, whatever the machine or
// other threads do meanwhile, and looks it up once. Nests: an inner one keeps the outer's.
class MachineZone {
public:
    MachineZone();
    ~MachineZone();
    MachineZone(const MachineZone&) = delete;
    MachineZone& operator=(const MachineZone&) = delete;
};

struct LocalDateTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int microsecond = 0;
};

// Now as YYYY-MM-DDTHH:MM:SS in local time (the diagnostics log's stamp).
std::string now_local_seconds();
// A moment as YYYY-MM-DDTHH:MM:SS in local time.
std::string local_seconds(std::time_t t);
// Now as YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM (local time with its offset).
std::string now_local_iso_micro();

// Seconds since the epoch (a float, as file times are) to local date-time; the fraction is
// rounded to microseconds, ties to even, before the breakdown. NaN is a ValueError, a moment
// beyond time_t an "OverflowError", a year outside 1..9999 a ValueError.
LocalDateTime from_timestamp(double seconds);

// A naive local date-time to seconds since the epoch. In a repeated hour the first
// occurrence is taken; in a skipped hour the offset from before the change is used.
// Nothing for a date-time outside the platform's range or an invalid field.
std::optional<std::int64_t> local_to_epoch(const LocalDateTime& t);

// Seconds since the epoch of now, as a float.
double now_seconds();

}  // namespace base::clock
