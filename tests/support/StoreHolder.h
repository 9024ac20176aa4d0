/*
 * Forks a child that opens a database and starts a write transaction, then keeps it open until
 * told to stop. One pipe carries the child's "h" back to the constructor, which blocks for it; the
 * other carries the destructor's "r" to the child.
 */
#pragma once

#include <filesystem>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

namespace tarvello::testing {

// Another process holding a settings file in a write transaction, as a sqlite3
// shell or a backup tool does, until the object goes.
class StoreHolder {
public:
    explicit StoreHolder(const std::filesystem::path& file) {
        int held[2];
        if (::pipe(held) != 0) return;
        if (::pipe(release_) != 0) {
            ::close(held[0]);
            ::close(held[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            // IMMEDIATE asks for the write lock at BEGIN rather than at the first change. Nothing
            // commits, so the transaction ends with the process.
            sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM kv WHERE key = 'nothing';", nullptr, nullptr, nullptr);
            [[maybe_unused]] const ssize_t wrote = ::write(held[1], "h", 1);
            pollfd wait{release_[0], POLLIN, 0};
            ::poll(&wait, 1, 120000);
            ::_exit(0);
        }
        char signal = 0;
        // After a failed fork, pid_ is -1 and the blocking read is not reached.
        holding_ = pid_ > 0 && ::read(held[0], &signal, 1) == 1;
        ::close(held[0]);
        ::close(held[1]);
    }
    ~StoreHolder() {
        // The child inherited a copy of this write end, so closing ours would not wake its poll;
        // the byte does.
        if (release_[1] >= 0) {
            [[maybe_unused]] const ssize_t wrote = ::write(release_[1], "r", 1);
        }
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        for (int fd : release_)
            if (fd >= 0) ::close(fd);
    }
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

}  // namespace tarvello::testing
