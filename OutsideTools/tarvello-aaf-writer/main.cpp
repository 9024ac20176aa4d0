// tarvello-aaf-writer: reads one write request JSON on standard input, writes
// the AAF file of the plan it names, and answers with one result JSON on
// standard output: exit status 0 with "written_not_verified", 2 with "failed"
// and a code. Standard error carries nothing but progress lines.
#include <cstdio>
#include <exception>
#include <string>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "OutsideTools/tarvello-aaf-writer/AAFPlanWriter.h"
#include "Platform/Coding/PathJSON.h"
#include "Platform/Coding/PlanDecodingError.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Process/ReaderToolEntry.h"

namespace {

using json = nlohmann::json;
using tarvello::AAFWriterFailure;
using tarvello::ReaderToolEntry::writeWhole;

constexpr std::size_t planLimit = 64u << 20;
constexpr std::size_t diagnosticsLimit = 4096;

[[noreturn]] void answer(const json& result, int status) {
    writeWhole(1, result.dump(-1, ' ', false, json::error_handler_t::replace));
    std::_Exit(status);
}

[[noreturn]] void failed(const std::string& code, const std::string& detail) {
    const bool truncated = detail.size() > diagnosticsLimit;
    answer(json{{"schemaVersion", 1},
                {"status", "failed"},
                {"code", code},
                {"privateDiagnostics",
                 {{"text", truncated ? detail.substr(0, diagnosticsLimit) : detail},
                  {"truncated", truncated}}}},
           2);
}

std::string readPlan(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) throw AAFWriterFailure("plan_unreadable", path + " cannot be opened");
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, n);
        if (bytes.size() > planLimit) {
            std::fclose(file);
            throw AAFWriterFailure("plan_too_large", "the plan is larger than 64 MiB");
        }
    }
    const bool error = std::ferror(file);
    std::fclose(file);
    if (error) throw AAFWriterFailure("plan_unreadable", path + " cannot be read");
    return bytes;
}

}  // namespace

int main() {
    // The writer ends with the export that started it.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 2;
    // Every embedded media file stays open while the AAF file is written.
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    try {
        json request;
        try {
            request = json::parse(tarvello::ReaderToolEntry::readRequest());
        } catch (const std::exception& e) {
            throw AAFWriterFailure("request_invalid", e.what());
        }
        auto text = [&](const char* key) {
            auto found = request.find(key);
            if (!request.is_object() || found == request.end() || !found->is_string())
                throw AAFWriterFailure("request_invalid", std::string("the request has no text ") + key);
            return found->get<std::string>();
        };
        if (!request.is_object() || request.value("schemaVersion", json()) != 1 || text("operation") != "write")
            throw AAFWriterFailure("request_invalid", "not a write request of schema 1");
        // A path's bytes, where the request carries them beside its text.
        auto path = [&](const char* key) { return tarvello::PathJSON::bytesOr(request, key, text(key)); };
        const std::string planPath = path("planPath"), digest = text("planSHA256"), output = path("outputPath");
        if (planPath.empty() || planPath[0] != '/' || output.empty() || output[0] != '/')
            throw AAFWriterFailure("request_invalid", "paths must be absolute");
        const std::string bytes = readPlan(planPath);
        if (tarvello::sha256Hex(bytes) != digest) throw AAFWriterFailure("plan_digest_mismatch", "the plan is not the one the request names");
        tarvello::AAFExportDocument plan;
        try {
            plan = tarvello::AAFExportDocument::decode(std::string_view(bytes));
        } catch (const std::exception& e) {
            throw AAFWriterFailure("plan_invalid", e.what());
        }
        const std::int64_t clips = tarvello::AAFPlanWriter::write(plan, output, [](const auto& progress) {
            writeWhole(2, json{{"type", "progress"}, {"phase", progress.phase}, {"fraction", progress.fraction}}.dump() + "\n");
        });
        answer(json{{"schemaVersion", 1}, {"status", "written_not_verified"}, {"writtenClipCount", clips}}, 0);
    } catch (const AAFWriterFailure& failure) {
        failed(failure.code(), failure.what());
    } catch (const std::bad_alloc&) {
        failed("memory_exhausted", "out of memory");
    } catch (const std::exception& e) {
        failed("writer_failure", e.what());
    }
}
