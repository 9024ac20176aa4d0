#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/FileOps.h"

// The confinement of helper tools that read outside files: bubblewrap with all
// namespaces unshared, no network, the system libraries read-only, the given
// inputs read-only and one writable work folder; and a seccomp filter that
// keeps the tool from starting other processes or opening sockets.
namespace tarvello::ToolSandbox {

inline constexpr const char* launcherPath = "/usr/bin/bwrap";

struct Binds {
    std::filesystem::path tool;
    // Bound read-only when they exist; a missing one is the tool's own error.
    std::vector<std::filesystem::path> readOnly;
    // Bound read-write, after everything else, so it wins over a read-only parent.
    std::filesystem::path work;
};

// The seccomp program for bubblewrap's --seccomp: fork, vfork and clone without
// CLONE_THREAD fail with EPERM, clone3 with ENOSYS (so threads fall back to
// clone), socket with EPERM. A memory file at offset 0. Throws std::system_error.
UniqueFd makeFilterProgram();

// The folders a program's own library search path names (its ELF run path,
// $ORIGIN resolved): a tool linked against libraries outside the system's
// folders needs them inside the sandbox. Empty for anything else.
std::vector<std::filesystem::path> libraryFolders(const std::filesystem::path& program);

// The launcher's arguments (after its own name): `filterDescriptor` and
// `infoDescriptor` are the numbers the launcher sees them under. A
// `holdDescriptor` (tests only) keeps the sandbox in its set-up, before its
// tool starts, until it reads as ready or closed.
std::vector<std::string> launcherArguments(const Binds& binds, int filterDescriptor, int infoDescriptor,
                                           std::optional<int> holdDescriptor = std::nullopt);

// For a tool at its start: further execve and execveat fail with EPERM, for
// this process and everything it might start. Throws std::system_error.
void refuseFurtherPrograms();

}  // namespace tarvello::ToolSandbox
