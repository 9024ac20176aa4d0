/*
 * Backs the output register tests with a randomly named settings suite, reads back the paths noted
 * in it, and turns a thrown file error into a code the tests can compare.
 */
#include "OutputTestSupport.h"

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace tarvello::testing {

OutputRegisterTest::OutputRegisterTest()
    : suiteName_("de.morvane.Tarvello.tests.output-" + makeUUIDString()), defaults_(Defaults::suite(suiteName_)) {}

OutputRegisterTest::~OutputRegisterTest() {
    // The handle is let go before its suite is removed, so this fixture no longer holds the
    // settings it deletes.
    defaults_.reset();
    Defaults::removeSuite(suiteName_);
}

std::vector<std::string> OutputRegisterTest::registeredPaths() {
    std::vector<std::string> paths;
    for (const auto& entry : entries()) paths.push_back(OutputTransaction::parseEntry(entry).path);
    return paths;
}

void OutputRegisterTest::writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Only FileOperationError is turned into a code; another exception passes through and fails the
// calling test.
std::optional<FileOperationError::Code> fileErrorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const FileOperationError& error) {
        return error.code();
    }
    return std::nullopt;
}

}  // namespace tarvello::testing
