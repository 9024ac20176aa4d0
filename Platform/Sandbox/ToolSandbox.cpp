#include "Platform/Sandbox/ToolSandbox.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <elf.h>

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

template <typename T>
bool readAt(std::ifstream& in, std::uint64_t offset, T* out, std::size_t count) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(T))));
}

}  // namespace

std::vector<std::filesystem::path> libraryFolders(const std::filesystem::path& program) {
    std::ifstream in(program, std::ios::binary);
    Elf64_Ehdr header{};
    if (!readAt(in, 0, &header, 1) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum > 4096)
        return {};
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(in, header.e_shoff, sections.data(), sections.size())) return {};
    // A run path is a few hundred bytes; a table far larger is not a program of ours.
    constexpr std::uint64_t tableLimit = 16u << 20;
    std::vector<std::filesystem::path> folders;
    for (const auto& section : sections) {
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
        const auto& names = sections[section.sh_link];
        if (section.sh_size > tableLimit || names.sh_size > tableLimit) return {};
        std::vector<Elf64_Dyn> entries(section.sh_size / sizeof(Elf64_Dyn));
        std::string text(names.sh_size, '\0');
        if (!readAt(in, section.sh_offset, entries.data(), entries.size()) ||
            !readAt(in, names.sh_offset, text.data(), text.size()))
            return {};
        for (const auto& entry : entries) {
            if ((entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) || entry.d_un.d_val >= text.size()) continue;
            const std::string list = text.c_str() + entry.d_un.d_val;
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t end = std::min(list.find(':', start), list.size());
                std::string folder = list.substr(start, end - start);
                for (const std::string origin : {"${ORIGIN}", "$ORIGIN"}) {
                    if (folder.starts_with(origin))
                        folder = program.parent_path().string() + folder.substr(origin.size());
                }
                if (!folder.empty() && folder.front() == '/')
                    folders.push_back(std::filesystem::path(folder).lexically_normal());
                start = end + 1;
            }
        }
    }
    return folders;
}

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

std::vector<std::string> launcherArguments(const Binds& binds, int filterDescriptor, int infoDescriptor,
                                           std::optional<int> holdDescriptor) {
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
    if (holdDescriptor) arguments.insert(arguments.end(), {"--block-fd", std::to_string(*holdDescriptor)});
    for (const auto& folder : libraryFolders(binds.tool)) {
        if (!folder.string().starts_with("/usr/lib/"))
            arguments.insert(arguments.end(), {"--ro-bind-try", folder.string(), folder.string()});
    }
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
