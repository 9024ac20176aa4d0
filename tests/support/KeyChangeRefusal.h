#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "support/MediaFixtures.h"

namespace tarvello::testing {

// While it lives, the settings file of a store refuses to move any value to
// another key, as a store that cannot be written refuses to set a value aside;
// reads and other writes go on. Made through the sqlite3 program, as another
// process would.
class KeyChangeRefusal {
public:
    explicit KeyChangeRefusal(const Defaults& defaults)
        : file_(Defaults::storageDirectory() / (defaults.suiteName() + ".sqlite")) {
        run("CREATE TRIGGER refuseKeyChange BEFORE UPDATE OF key ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    ~KeyChangeRefusal() { lift(); }
    KeyChangeRefusal(const KeyChangeRefusal&) = delete;
    KeyChangeRefusal& operator=(const KeyChangeRefusal&) = delete;

    void lift() {
        if (lifted_) return;
        lifted_ = true;
        run("DROP TRIGGER refuseKeyChange;");
    }

    // The length of the text stored under `key`, as the file holds it; -1 without one, -2 unread.
    long long storedLength(const std::string& key) const {
        const ToolRun answer = runTool({sqlite3, file_.string(), "SELECT length(value) FROM kv WHERE key = '" + key + "';"});
        EXPECT_EQ(answer.exitCode, 0) << answer.output;
        if (answer.exitCode != 0) return -2;
        return answer.output.empty() ? -1 : std::stoll(answer.output);
    }

private:
    void run(const std::string& sql) const {
        const ToolRun answer = runTool({sqlite3, file_.string(), sql});
        ASSERT_EQ(answer.exitCode, 0) << "sqlite3: " << answer.output;
    }

    static constexpr const char* sqlite3 = "/usr/bin/sqlite3";
    std::filesystem::path file_;
    bool lifted_ = false;
};

}  // namespace tarvello::testing
