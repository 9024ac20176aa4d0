#pragma once

#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

// Root reads and enters every folder whatever its permissions, by two
// capabilities; a service or a container started as root without them meets
// the permissions as any user does. Tests of folders that may not be entered
// take those capabilities away, so that they check the same as root and as a
// user.
namespace tarvello::testing {

// Takes the two capabilities from this process (a child a test forked) and
// all it starts; true when it runs without them now.
inline bool dropFileAccessOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~dropped;
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return ::syscall(SYS_capset, &header, data) == 0;
}

// The words that start a program without them (setpriv): none when this
// process runs as another user than root, who has them not.
inline std::vector<std::string> withoutFileAccessOverride() {
    if (::geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
            "--bounding-set=-dac_override,-dac_read_search"};
}

}  // namespace tarvello::testing
