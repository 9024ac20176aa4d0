#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "Platform/Defaults/Defaults.h"

namespace tarvello::bench {

// A folder for one tool bench (its input and work folder) and a settings suite
// of its own for the working-file register; both go when the bench ends.
struct ToolBenchFolder {
    std::filesystem::path dir;
    std::filesystem::path work;
    std::shared_ptr<Defaults> defaults;

    explicit ToolBenchFolder(const std::string& kind)
        : dir(std::filesystem::temp_directory_path() / ("tarvello-bench-" + kind + "-" + std::to_string(::getpid()))),
          work(dir / "work"),
          suite_("de.morvane.Tarvello.bench-" + kind + "-" + std::to_string(::getpid())) {
        std::filesystem::create_directories(work);
        defaults = Defaults::suite(suite_);
    }
    ~ToolBenchFolder() {
        defaults.reset();
        Defaults::removeSuite(suite_);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    ToolBenchFolder(const ToolBenchFolder&) = delete;
    ToolBenchFolder& operator=(const ToolBenchFolder&) = delete;

private:
    std::string suite_;
};

}  // namespace tarvello::bench
