#pragma once
// Facts about this machine that a browser page cannot read: its hardware address and its
// current network throughput. Both are safe on any thread and never raise.
#include "base/json.h"
#include <string>

namespace core::device {

// The machine's hardware address as "aa:bb:cc:dd:ee:ff" (lower-case, most significant
// octet first), or "" when there is none or it cannot be read. An address with the
// multicast bit set stands for none; a locally administered one is reported as it is.
std::string device_mac();

// {"upload": <int>, "download": <int>}: bytes per second sent and received over a 0.5 s
// window: both counters read, 0.5 s of sleep, read again, each difference times two (the
// nominal window, not the measured time; no clamping, so a counter reset shows as a
// negative figure). {"upload": 0, "download": 0} when the counters cannot be read.
// Blocks its thread for the 0.5 s.
base::Json network_speed();

}  // namespace core::device
