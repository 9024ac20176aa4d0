/*
 * Tests how an export plan is stored as a file beside the prepared project and read back with
 * checks. PayloadFixture prepares a project, resolves its media and builds a plan; create then
 * writes the plan's canonical JSON, and loadPlan reads it again and refuses it if size, content or
 * file type is wrong. The tests alter one thing between those two steps, either the document, the
 * media access or the file on disk, and check which failure comes out. Some refusals arrive as a
 * payload failure and others as AAFMediaVersion::Failure.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ExportAccessFixture.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using PayloadCase = AAFExportJobPayload::Failure::Case;

// Member order is part of the logic, since members are initialised in the order they are declared:
// access needs project, defaults needs suite, and plan needs both access and defaults.
struct PayloadFixture {
    testing::AccessFixture project;
    AAFExportMediaAccess access = project.access();
    // A fresh UUID in the name keeps settings of parallel or earlier runs out of the plan.
    std::string suite = "de.morvane.Tarvello.tests.aafpayload." + makeUUIDString();
    std::shared_ptr<Defaults> defaults = Defaults::suite(suite);
    AAFExportPlanBuilder::Plan plan = AAFExportPlanBuilder::build(
        access, std::nullopt, AAFExportPlanBuilder::KategorienInBlenden::abbrechen, *defaults,
        OutputPlanner::aafExportNaming());
    // The destructor body runs before the members are destroyed, so the suite name is still valid
    // here.
    ~PayloadFixture() { Defaults::removeSuite(suite); }

    // Reads access at the time of the call, so a test can change f.access or pass a different
    // document to make the two disagree. The report stays that of the original plan.
    AAFExportJobPayload create(const AAFExportDocument& document) const {
        return AAFExportJobPayload::create(document, access, project.store, plan.report);
    }
};

// Returns the case of a payload failure; any other exception type passes through to the test. The
// value returned at the end is a filler: with invalidPlan expected the comparison would match, but
// ADD_FAILURE has already failed the test.
PayloadCase payloadFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const AAFExportJobPayload::Failure& failure) {
        return failure.failureCase();
    }
    ADD_FAILURE() << "no payload failure";
    return PayloadCase::invalidPlan;
}

// Removing first gives a new file instead of writing through the old one, and if the path is a
// link, the link goes and its target stays. The temporary stream closes at the end of its
// statement, so the bytes are on disk before the caller reads them.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AAFExportJobPayload, StoresThePlanOnceAndLoadsItBackChecked) {
    PayloadFixture f;
    const AAFExportJobPayload payload = f.create(f.plan.document);
    struct stat status {};
    // lstat does not follow links, so the mode belongs to the plan file itself.
    ASSERT_EQ(::lstat(payload.planURL().c_str(), &status), 0);
    // The mask drops the file type bits; what remains is read and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(payload.planURL().parent_path(), f.project.reference.directory);
    EXPECT_EQ(readFile(payload.planURL()), f.plan.document.canonicalJSON());
    EXPECT_EQ(payload.loadPlan(f.project.store), f.plan.document);
    EXPECT_EQ(payload.encoded()["report"]["exportedClips"], 2);
    EXPECT_FALSE(payload.encoded().contains("verbliebeneKategorien"));
    // The plan file counts as an input too, next to both media files and the project description.
    EXPECT_EQ(payload.inputURLs(), (std::set<fs::path>{f.access.sources[0].url, f.access.sources[1].url,
                                                        f.project.reference.directory / "project.json",
                                                        payload.planURL()}));
    EXPECT_EQ(AAFExportJobPayload::decode(payload.encoded()), payload);

    const auto limits = AAFExportJobPayload::ExecutionLimits::forPlan(f.plan.document);
    double bytes = 0;
    for (const auto& media : f.plan.document.media) bytes += static_cast<double>(media.version.fileState.bytes);
    std::size_t points = 0;
    for (const auto& track : f.plan.document.tracks)
        for (const auto& clip : track.clips)
            points += (clip.fadeIn ? clip.fadeIn->points.size() : 0) + (clip.fadeOut ? clip.fadeOut->points.size() : 0);
    // Duration starts at 600 and grows by 1 per MiB of media and by 1 per 1000 fade points. With
    // 10 MiB and 500 points it would be 600 + 10 + 2 + 0.5 = 612.5. The 2 comes from this plan's
    // contents, as the empty document below gets exactly 600.
    EXPECT_DOUBLE_EQ(limits.maximumWorkerDuration, 600 + bytes / 1048576 + 2 + points / 1000.0);
    EXPECT_EQ(limits.maximumReadbackBytes, 268435456);
    EXPECT_EQ(AAFExportJobPayload::ExecutionLimits::forPlan(AAFExportDocument{}),
              (AAFExportJobPayload::ExecutionLimits{600, 268435456}));
}

TEST(AAFExportJobPayload, ADamagedOrReplacedPlanFileIsRefused) {
    PayloadFixture f;
    const AAFExportJobPayload payload = f.create(f.plan.document);
    const fs::path url = payload.planURL();
    std::string bytes = *readFile(url);

    std::string changed = bytes;
    // Swaps one byte in the middle and keeps the length, so the size cannot give the damage away.
    // An 'a' becomes 'b' and anything else becomes 'a', which guarantees a real change.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'a' ? 'b' : 'a';
    writeBytes(url, changed);
    EXPECT_EQ(payloadFailure([&] { payload.loadPlan(f.project.store); }), PayloadCase::invalidPlan);

    writeBytes(url, "");
    // An empty file is reported with the same case as one above the limit.
    EXPECT_EQ(payloadFailure([&] { payload.loadPlan(f.project.store); }), PayloadCase::planTooLarge);

    // The link target holds the correct bytes, so the refusal rests on the link and not on the
    // content.
    writeBytes(url.string() + ".elsewhere", bytes);
    fs::remove(url);
    fs::create_symlink(url.string() + ".elsewhere", url);
    try {
        payload.loadPlan(f.project.store);
        ADD_FAILURE() << "a linked plan loaded";
    } catch (const AAFMediaVersion::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), AAFMediaVersion::FailureCase::notRegularFile);
    }
    // Removes the link only; the path is now absent, which must also throw.
    fs::remove(url);
    EXPECT_THROW(payload.loadPlan(f.project.store), AAFMediaVersion::Failure);
}

TEST(AAFExportJobPayload, PlansUpTo64MiBPass) {
    PayloadFixture f;
    AAFExportDocument big = f.plan.document;
    // The size without a title is measured first, then the title fills the rest. If the base were
    // 5000 bytes, the title would get 67103864, and since 'x' needs no escaping the text comes to
    // exactly 67108864.
    big.title.clear();
    const std::size_t base = big.canonicalJSON().size();
    big.title.assign(AAFExportJobPayload::maximumPlanBytes - base, 'x');
    const AAFExportJobPayload payload = f.create(big);
    // The stored plan is the document's canonical text: its size is the plan's,
    // read without writing the 64 MiB out a second time.
    ASSERT_EQ(fs::file_size(payload.planURL()), 67108864u);
    EXPECT_EQ(payload.loadPlan(f.project.store).title.size(), big.title.size());

    // One byte more is one too many, so the limit itself is still allowed.
    big.title.push_back('x');
    EXPECT_EQ(payloadFailure([&] { f.create(big); }), PayloadCase::planTooLarge);
    // Spaces would not match the stored plan either, so planTooLarge instead of invalidPlan shows
    // that size is judged before content.
    writeBytes(payload.planURL(), std::string(67108865, ' '));
    EXPECT_EQ(payloadFailure([&] { payload.loadPlan(f.project.store); }), PayloadCase::planTooLarge);
}

TEST(AAFExportJobPayload, CreationRefusesPlansThatDescribeAnotherExport) {
    PayloadFixture f;
    AAFExportDocument other = f.plan.document;
    other.projectID = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(payloadFailure([&] { f.create(other); }), PayloadCase::sourceContractChanged);
    // The document is reset before each change, so that one difference at a time causes the
    // refusal.
    other = f.plan.document;
    other.media.pop_back();
    EXPECT_EQ(payloadFailure([&] { f.create(other); }), PayloadCase::sourceContractChanged);
    other = f.plan.document;
    other.media[0].path += ".moved";
    EXPECT_EQ(payloadFailure([&] { f.create(other); }), PayloadCase::sourceContractChanged);
    // This comes last because it changes the fixture's own access, which would make the earlier
    // cases fail for the wrong reason. An open media issue is enough to refuse even the unchanged
    // plan.
    f.access.issues.push_back({"a", AAFExportMediaAccess::Problem::changed, 0, std::nullopt, std::nullopt});
    EXPECT_EQ(payloadFailure([&] { f.create(f.plan.document); }), PayloadCase::sourceContractChanged);
}

TEST(AAFExportJobPayload, ANewMediaFolderNameRewritesThePlanUnderANewID) {
    PayloadFixture f;
    const AAFExportJobPayload payload = f.create(f.plan.document);
    // The name is dereferenced below, which would be undefined on an empty optional.
    ASSERT_TRUE(f.plan.document.mediaFolder);
    // No name, or the name already in the plan, gives back an equal payload with the same plan ID.
    EXPECT_EQ(payload.renamingMediaFolder(std::nullopt, f.project.store), payload);
    EXPECT_EQ(payload.renamingMediaFolder(*f.plan.document.mediaFolder, f.project.store), payload);

    // A different name means different plan text, hence a new ID and a new hash, while the source
    // paths stay as they were.
    const AAFExportJobPayload renamed = payload.rebindingMediaFolder("Reel 1 2 Audio Files", f.project.store);
    EXPECT_NE(renamed.planID(), payload.planID());
    EXPECT_NE(renamed.planSHA256(), payload.planSHA256());
    EXPECT_EQ(renamed.loadPlan(f.project.store).mediaFolder, "Reel 1 2 Audio Files");
    EXPECT_EQ(payload.loadPlan(f.project.store), f.plan.document);  // the first plan file stays
    EXPECT_EQ(renamed.sourcePaths(), payload.sourcePaths());
}

}  // namespace
}  // namespace tarvello
