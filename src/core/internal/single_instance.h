#pragma once
// The lock's port, for tests that hold it.
#include "core/single_instance.h"

namespace core::single_instance {

namespace detail {
inline constexpr std::uint16_t LOCK_PORT = 47311;
}  // namespace detail

}  // namespace core::single_instance
