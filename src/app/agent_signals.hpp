// The end of an agent command's process: every session adapter is stopped
// (so that none outlives the process with its process group), and a command
// ended by SIGTERM or SIGINT then ends the way that signal would have ended
// it without a handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rt/time.hpp"

namespace radu::app {

// How long stopping the adapters may take in all before their process
// groups are killed outright.
inline constexpr rt::Duration kAdapterStopLimit = std::chrono::seconds(3);

// Raises the stop signal of every session of the process (each adapter's
// lifecycle task sends its group SIGTERM, then SIGKILL, and records the
// adapter's end in its session), waits until the children of the process
// are gone and every session has recorded its end, at most `limit`, then
// sends SIGKILL to the process group of every child seen, in case one
// outlived its leader or the limit passed. Returns at once when the process
// has no child and no session.
boost::asio::awaitable<void> stop_adapters(rt::Duration limit = kAdapterStopLimit);

// Ends the process by `signal_number` with its default action (SIGTERM and
// SIGINT end it), so that the caller sees the end it asked for.
[[noreturn]] void end_by_signal(int signal_number);

}  // namespace radu::app
