#include "Platform/Sandbox/ToolSandbox.h"

#include <cerrno>
#include <system_error>

#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarvello::ToolSandbox {
namespace {

class SeccompContext {
public:
    explicit SeccompContext(std::uint32_t defaultAction) : context_(seccomp_init(defaultAction)) {
        if (!context_) throw std::system_error(ENOMEM, std::generic_category(), "seccomp: init");
    }
    ~SeccompContext() { seccomp_release(context_); }
    SeccompContext(const SeccompContext&) = delete;
    SeccompContext& operator=(const SeccompContext&) = delete;
    scmp_filter_ctx get() const { return context_; }

private:
    scmp_filter_ctx context_;
};

void checkSeccomp(int rc, const char* what) {
    if (rc < 0) throw std::system_error(-rc, std::generic_category(), what);
}

void refuse(const SeccompContext& context, int syscallNumber, int error) {
    checkSeccomp(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), syscallNumber, 0),
                 "seccomp: rule");
}

}  // namespace

UniqueFd makeFilterProgram() {
    SeccompContext context(SCMP_ACT_ALLOW);
    refuse(context, SCMP_SYS(fork), EPERM);
    refuse(context, SCMP_SYS(vfork), EPERM);
    // A thread shares everything with its process; any other clone is a new process.
    checkSeccomp(seccomp_rule_add(context.get(), SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                                  SCMP_A0(SCMP_CMP_MASKED_EQ, static_cast<scmp_datum_t>(CLONE_THREAD), 0)),
                 "seccomp: rule");
    // clone3 passes its flags in memory, where a filter cannot look.
    refuse(context, SCMP_SYS(clone3), ENOSYS);
    refuse(context, SCMP_SYS(socket), EPERM);
    UniqueFd program(::memfd_create("tarvello-tool-filter", MFD_CLOEXEC));
    if (!program.valid()) throw std::system_error(errno, std::generic_category(), "seccomp: program file");
    checkSeccomp(seccomp_export_bpf(context.get(), program.get()), "seccomp: export");
    if (::lseek(program.get(), 0, SEEK_SET) != 0)
        throw std::system_error(errno, std::generic_category(), "seccomp: program file");
    return program;
}

std::vector<std::string> launcherArguments(const Binds& binds, int filterDescriptor, int infoDescriptor) {
    std::vector<std::string> arguments = {
        "--unshare-all", "--die-with-parent", "--new-session",
        "--seccomp", std::to_string(filterDescriptor), "--info-fd", std::to_string(infoDescriptor),
        // Debian's merged /usr: the loader and libraries are reached through these links.
        "--ro-bind", "/usr/lib", "/usr/lib", "--ro-bind-try", "/usr/lib64", "/usr/lib64",
        "--ro-bind", "/usr/share", "/usr/share", "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache",
        "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64",
        // A private /proc shows the sandbox's own processes only; the runtime reads its maps.
        "--proc", "/proc", "--dev", "/dev",
        "--ro-bind", binds.tool.string(), binds.tool.string()};
    for (const auto& path : binds.readOnly) {
        arguments.insert(arguments.end(), {"--ro-bind-try", path.string(), path.string()});
    }
    arguments.insert(arguments.end(), {"--bind", binds.work.string(), binds.work.string(), "--", binds.tool.string()});
    return arguments;
}

void refuseFurtherPrograms() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "no new privileges");
    SeccompContext context(SCMP_ACT_ALLOW);
    refuse(context, SCMP_SYS(execve), EPERM);
    refuse(context, SCMP_SYS(execveat), EPERM);
    // Every thread, should one exist already.
    checkSeccomp(seccomp_attr_set(context.get(), SCMP_FLTATR_CTL_TSYNC, 1), "seccomp: threads");
    checkSeccomp(seccomp_load(context.get()), "seccomp: load");
}

}  // namespace tarvello::ToolSandbox
