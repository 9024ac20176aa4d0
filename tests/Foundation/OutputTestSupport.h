#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/ScratchMount.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// A private settings suite and a folder for one test of the output register.
class OutputRegisterTest : public ::testing::Test {
public:
    static void writeFile(const std::filesystem::path& path, const std::string& contents);

protected:
    OutputRegisterTest();
    ~OutputRegisterTest() override;

    Defaults& store() { return *defaults_; }
    std::vector<std::string> registeredPaths();
    std::vector<std::string> entries() { return OutputTransaction::readList(store()); }
    std::string suiteName_;
    std::shared_ptr<Defaults> defaults_;
    TempDir dir_;
};

// The code of the file error that `operation` throws; none when it succeeds.
std::optional<FileOperationError::Code> fileErrorOf(const std::function<void()>& operation);

}  // namespace tarvello::testing
