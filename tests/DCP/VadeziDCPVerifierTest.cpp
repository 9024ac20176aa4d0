#include <gtest/gtest.h>

#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"
#include "support/MediaFixtures.h"
#include "DCP/DCPFixturePackage.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

using O = std::optional<std::int64_t>;

TEST(DCPVerifierRules, ActiveAreaAxis) {
    struct Case {
        O active, stored, size, offset;
        bool fits;
    };
    const Case cases[] = {
        {1920, 1998, 1920, 39, true},  {1918, 1998, 1920, 39, false}, {1922, 1998, 1920, 39, false},
        {1998, 1998, 1920, 39, false}, {1920, 1998, 1919, 39, true},  {1918, 1998, 1919, 39, false},
        {2, 1998, {}, {}, true},       {1998, 1998, {}, {}, true},    {1919, 1998, {}, {}, false},
        {{}, 1998, {}, {}, false},     {2000, 1998, {}, {}, false},   {0, 1998, {}, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VadeziDCPVerifier::activeAreaFits(c.active, c.stored, c.size, c.offset), c.fits)
            << c.active.value_or(-1) << " in " << c.stored.value_or(-1);
}

TEST(DCPVerifierRules, ReportLines) {
    const std::string report =
        "File essence type: JPEG 2000 pictures\n\n  StoredWidth :\t1998 \n:Rsize: 3\nXsize: 3x\nXsize: 1998\n"
        "ContainerDuration: many\nContainerDuration: 48\nEditRate: 24/1\n";
    EXPECT_EQ(VadeziDCPVerifier::infoValue("StoredWidth", report), "1998");
    EXPECT_EQ(VadeziDCPVerifier::infoInteger("Rsize", report), 3);
    // A value that does not parse counts as missing; later lines are not searched.
    EXPECT_EQ(VadeziDCPVerifier::infoInteger("Xsize", report), std::nullopt);
    EXPECT_EQ(VadeziDCPVerifier::containerDuration(report), 48);
    EXPECT_EQ(VadeziDCPVerifier::containerDuration("ContainerDuration: x\n"), std::nullopt);
    EXPECT_EQ(VadeziDCPVerifier::infoValue("Missing", report), std::nullopt);
    EXPECT_EQ(VadeziDCPVerifier::expectedChannelCount(VadeziLayout::sevenOne), 12);
    EXPECT_FALSE(VadeziDCPVerifier::isInsidePackage("../x"));
    EXPECT_FALSE(VadeziDCPVerifier::isInsidePackage("/etc/passwd"));
    EXPECT_FALSE(VadeziDCPVerifier::isInsidePackage("a/../../x"));
    EXPECT_TRUE(VadeziDCPVerifier::isInsidePackage("picture.mxf"));
}

class DCPVerifier : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new testing::TempDir;
        plan_ = new DCPAuthoringPlan(dcptest::makeFixturePackage(fixtures_->path() / "good"));
    }
    static void TearDownTestSuite() {
        delete plan_;
        delete fixtures_;
    }
    // A copy of the good package to damage.
    fs::path copyOfPackage() {
        const fs::path copy = dir_.path() / "package";
        fs::copy(fixtures_->path() / "good" / "dcp", copy, fs::copy_options::recursive);
        return copy;
    }
    static std::vector<std::string> verify(const fs::path& package, const DCPAuthoringPlan& plan) {
        return VadeziDCPVerifier::verify(package, VadeziDCPVerifier::Expectation::of(plan), dcptest::cinemaTools());
    }
    static void replaceInFile(const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = readFile(file).value_or("");
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    static fs::path cplOf(const fs::path& package) {
        for (const auto& entry : fs::directory_iterator(package))
            if (entry.path().filename().string().starts_with("cpl_")) return entry.path();
        return {};
    }

    testing::TempDir dir_;
    static testing::TempDir* fixtures_;
    static DCPAuthoringPlan* plan_;
};
testing::TempDir* DCPVerifier::fixtures_ = nullptr;
DCPAuthoringPlan* DCPVerifier::plan_ = nullptr;

TEST_F(DCPVerifier, TheBuiltPackagePasses) {
    EXPECT_EQ(verify(fixtures_->path() / "good" / "dcp", *plan_), std::vector<std::string>{});
    auto sevenOne = *plan_;
    sevenOne.layout = VadeziLayout::sevenOne;
    EXPECT_EQ(verify(fixtures_->path() / "good" / "dcp", sevenOne),
              std::vector<std::string>{"sound.mxf: Kanalzahl der Tonessenz widerspricht dem Layout"});
    auto longer = *plan_;
    longer.frameCount = 3;
    EXPECT_EQ(verify(fixtures_->path() / "good" / "dcp", longer),
              (std::vector<std::string>{"picture.mxf: ContainerDuration 2 statt 3",
                                        "sound.mxf: ContainerDuration 2 statt 3"}));
}

TEST_F(DCPVerifier, DamagedPackages) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::vector<std::string> findings;
    };
    const Case cases[] = {
        {"no asset map", [](const fs::path& p) { fs::remove(p / "ASSETMAP.xml"); fs::remove(p / "VOLINDEX.xml"); },
         {"ASSETMAP.xml fehlt"}},
        {"no volume index", [](const fs::path& p) { fs::remove(p / "VOLINDEX.xml"); }, {"VOLINDEX.xml fehlt"}},
        {"unreadable asset map", [](const fs::path& p) { testing::writeText(p / "ASSETMAP.xml", "<AssetMap>"); },
         {"ASSETMAP.xml ist nicht lesbar"}},
        {"hidden file", [](const fs::path& p) { testing::writeText(p / ".directory", "x"); },
         {"Fremde Datei im Paket: .directory"}},
        {"flipped byte",
         [](const fs::path& p) {
             std::string bytes = readFile(p / "sound.mxf", 1u << 26).value_or("");
             bytes[bytes.size() - 10] ^= 0x01;
             std::ofstream(p / "sound.mxf", std::ios::binary | std::ios::trunc) << bytes;
         },
         {"Hash weicht ab: sound.mxf"}},
        {"renamed asset",
         [](const fs::path& p) { fs::rename(p / "sound.mxf", p / "ton.mxf"); },
         {"Fehlende Datei: sound.mxf", "Hash nicht berechenbar: sound.mxf", "MXF nicht lesbar: sound.mxf",
          "Fremde Datei im Paket: ton.mxf"}},
        {"path outside",
         [](const fs::path& p) { replaceInFile(p / "ASSETMAP.xml", "<Path>sound.mxf</Path>", "<Path>../x</Path>"); },
         {"Pfad ausserhalb des Pakets: ../x", "PKL-Asset urn:uuid:7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d fehlt in der ASSETMAP",
          "CPL verweist auf unbekanntes Asset urn:uuid:7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d",
          "Fremde Datei im Paket: sound.mxf"}},
        {"packing list not true",
         [](const fs::path& p) { replaceInFile(p / "ASSETMAP.xml", "<PackingList>true", "<PackingList>True"); },
         {"ASSETMAP nennt keine PKL"}},
        {"two active areas",
         [](const fs::path& p) {
             replaceInFile(cplOf(p), "</meta:MainPictureActiveArea>",
                           "</meta:MainPictureActiveArea><meta:MainPictureActiveArea/>");
         },
         {"CPL-ActiveArea ist unzulässig oder widerspricht der tatsächlichen Bildfläche"}},
    };
    for (const Case& c : cases) {
        const fs::path package = copyOfPackage();
        c.damage(package);
        auto findings = verify(package, *plan_);
        if (std::string(c.name) == "two active areas" || std::string(c.name) == "flipped byte") {
            // The CPL's and PKL's own digests and sizes change too: keep the finding the case is about.
            const auto kept = std::find(findings.begin(), findings.end(), c.findings.front());
            EXPECT_NE(kept, findings.end()) << c.name;
        } else {
            EXPECT_EQ(findings, c.findings) << c.name;
        }
        fs::remove_all(package);
    }
}

TEST_F(DCPVerifier, WrongProfileInTheEssence) {
    // Rsiz 4 written into 2K codestreams.
    const auto plan = dcptest::makeFixturePackage(dir_.path() / "rsiz", 1, [](std::string& bytes) { bytes[7] = 4; });
    const auto findings = verify(dir_.path() / "rsiz" / "dcp", plan);
    EXPECT_EQ(findings, std::vector<std::string>{"picture.mxf: JPEG2000-Profil oder Raster widerspricht dem MXF"});
}

}  // namespace
}  // namespace tarvello
