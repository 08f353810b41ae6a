// Synchronisation and thread helpers shared by the background workers of the server
// (namespace `sync_`: the C library already owns the name `sync`).
#pragma once

#include <cstddef>
#include <functional>

namespace sync_ {

// Every thread the server starts itself has this stack, with one guard page below it.
inline constexpr std::size_t kThreadStackBytes = std::size_t{16} << 20;
inline constexpr std::size_t kGuardBytes = 4096;

// Runs `body` on a new detached thread with the server's stack and guard sizes. False
// when the thread cannot be started; `body` has then not run (nor will it).
bool spawnDetached(std::function<void()> body) noexcept;

}  // namespace sync_
