/*
 * Builds a seccomp filter from a list of refusals and runs a function under it. An installed
 * filter cannot be taken off a thread again, so runWithRefusals() gives each run a new thread,
 * which installs the filter first and then calls the body. Exceptions from either step are carried
 * back to the caller.
 */
#include "support/SyscallRefusal.h"

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvello::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t nativeArchitecture = 0;
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t whenTrue, std::uint8_t whenFalse) {
    return BPF_JUMP(code, k, whenTrue, whenFalse);
}

// Lays out one block per refusal; a call that does not match a block falls to the next, and at the
// end it is allowed. The first matching block decides.
void install(const std::vector<SyscallRefusal>& refusals) {
    const std::uint32_t allow = SECCOMP_RET_ALLOW;
    std::vector<sock_filter> program;
    program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // A match skips one instruction, the allow below. Calls made under another architecture are
    // let through, as their numbers mean other calls.
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0));
    program.push_back(statement(BPF_RET | BPF_K, allow));
    for (const auto& refusal : refusals) {
        // The errno travels in the low 16 bits of the result: EINVAL (22) gives 0x00050016.
        const std::uint32_t refuse = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA);
        // Loaded again for each block, because the one before may have left an argument in the
        // accumulator.
        program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        if (refusal.argument) {
            // The low word of the argument carries the flags.
            program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.number), 0, 3));
            program.push_back(statement(BPF_LD | BPF_W | BPF_ABS,
                                        offsetof(seccomp_data, args) + *refusal.argument * sizeof(std::uint64_t)));
            // Jumps count the instructions to skip: with no flag set, 1 passes over the refusal.
            // The 3 above passes over the argument load, this test and the refusal.
            program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, static_cast<std::uint32_t>(refusal.flags), 0, 1));
        } else {
            program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.number), 0, 1));
        }
        program.push_back(statement(BPF_RET | BPF_K, refuse));
    }
    program.push_back(statement(BPF_RET | BPF_K, allow));
    // The kernel copies the program during the call, so the vector need not outlive it.
    // no_new_privs has to be set first, or an unprivileged thread may not install a filter.
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    // Both apply to the calling thread only, which ends with the body.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0)
        throw std::runtime_error("cannot install the seccomp filter");
}

}  // namespace

bool syscallRefusalsAvailable() {
#if defined(SYS_seccomp)
    return nativeArchitecture != 0;
#else
    return false;
#endif
}

void runWithRefusals(const std::vector<SyscallRefusal>& refusals, const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            install(refusals);
            body();
        } catch (...) {
            // An exception leaving the thread's function would end the process, so it is kept and
            // rethrown after join().
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tarvello::testing
