/*
 * Writes package documents for small plans and checks them as text, against the schemas and
 * against the files they describe. writePackage puts two placeholder track files in a temporary
 * folder, calls the writer there and reads the four documents back; the tests then look for exact
 * fragments or change one value of the base plan. Further tests cover the clearing of foreign
 * files and the helpers for text, extents and dates. Indentation is part of the expected
 * fragments, so a change in layout fails here even if the XML stays valid.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Files/FileOps.h"
#include "Platform/Xml/XMLDocument.h"
#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "DCP/DCPPackageSchemas.h"

namespace tarvello {
namespace fs = std::filesystem;
namespace {

// The base plan the other tests vary: 48 frames at 24 fps, with a 1920 wide picture centred in
// 1998 by an offset of 39.
DCPAuthoringPlan xmlPlan() {
    DCPAuthoringPlan plan;
    plan.composition.title = "Summer Sale";
    plan.composition.territory = "DE";
    plan.composition.audioLanguage = "DE";
    plan.frameCount = 48;
    plan.editRate = {24, 1};
    plan.placement = {DCPAspect::flat, 1998, 1080, 1920, 1080, 39, 0, false};
    return plan;
}

std::string fileText(const fs::path& path) { return readFile(path).value_or(""); }

// Finds a document whose name is known only by its prefix. Directory order is unspecified, so the
// prefix should fit one file; without a match the path is empty.
fs::path firstStartingWith(const fs::path& folder, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) return entry.path();
    return {};
}

// Keeps the folder together with the texts read from it, so a test can still open the files
// themselves.
struct WrittenPackage {
    testing::TempDir dir;
    std::string cpl, pkl, assetMap, volume;
};

std::unique_ptr<WrittenPackage> writePackage(const DCPAuthoringPlan& plan) {
    auto package = std::make_unique<WrittenPackage>();
    // The track files must exist before the writer runs, as it records their size and digest. This
    // text is 13 bytes long, the Size expected later; the empty sound file has a well-known SHA-1.
    testing::writeText(package->dir / "picture.mxf", "picture bytes");
    testing::writeText(package->dir / "sound.mxf", "");
    writeDCPPackageXML(plan, {"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-8999-aaaaaaaaaaaa"},
                       package->dir.path());
    package->cpl = fileText(firstStartingWith(package->dir.path(), "cpl_"));
    package->pkl = fileText(firstStartingWith(package->dir.path(), "pkl_"));
    package->assetMap = fileText(package->dir / "ASSETMAP.xml");
    package->volume = fileText(package->dir / "VOLINDEX.xml");
    return package;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DCPPackageXML, DocumentsAreWellFormedAndCrossReferenced) {
    const auto package = [] {
        // The mask applies only while the package is written. Files must follow it: 0666 without
        // 002 is 0664, where a fixed mode such as 0644 or 0600 would fail.
        const testing::ScopedUmask mask(002);
        return writePackage(xmlPlan());
    }();
    for (const auto& entry : fs::directory_iterator(package->dir.path()))
        if (entry.path().extension() == ".xml") {
            EXPECT_EQ(entry.status().permissions() & fs::perms::mask, fs::perms(0664)) << entry.path();
        }
    std::vector<std::string> lint{"/usr/bin/xmllint", "--noout", "--nonet"};
    for (const auto& entry : fs::directory_iterator(package->dir.path()))
        if (entry.path().extension() == ".xml") lint.push_back(entry.path().string());
    // Three words of the command plus four documents; this also proves that none is missing before
    // the schemas are applied.
    ASSERT_EQ(lint.size(), 7u);
    const auto run = testing::runTool(lint);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(dcptest::schemaFaults(package->dir.path()), "");

    EXPECT_TRUE(package->cpl.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompositionPlaylist xmlns=\""
                                         "http://www.smpte-ra.org/schemas/429-7/2006/CPL\">\n  <Id>urn:uuid:"));
    // Pins the end of the document too: no newline follows the closing tag.
    EXPECT_TRUE(package->cpl.ends_with("  </ReelList>\n</CompositionPlaylist>"));
    EXPECT_TRUE(contains(package->cpl, "\n          <Id>urn:uuid:11111111-2222-4333-8444-555555555555</Id>\n"));
    EXPECT_TRUE(contains(package->cpl, "<ScreenAspectRatio>1998 1080</ScreenAspectRatio>"));
    EXPECT_TRUE(contains(package->cpl, "<meta:MainSoundConfiguration>51/L,R,C,LFE,Ls,Rs</meta:MainSoundConfiguration>"));
    // Offsets count from 0, so the last of 48 frames is 47.
    EXPECT_TRUE(contains(package->cpl, "<Marker><Label>LFOC</Label><Offset>47</Offset></Marker>"));
    EXPECT_TRUE(contains(package->cpl, "<meta:ReleaseTerritory>DE</meta:ReleaseTerritory>"));
    // The hash of the empty sound file: SHA-1 of nothing.
    EXPECT_TRUE(contains(package->cpl, "<Hash>2jmj7l5rSw0yVb/vlWAYkK/YBwk=</Hash>"));
    EXPECT_TRUE(contains(package->cpl, "\n                    <meta:ExtensionMetadataList>\n"));
    EXPECT_TRUE(contains(package->pkl, "<Size>13</Size>"));
    EXPECT_TRUE(contains(package->assetMap, "      <PackingList>true</PackingList>\n"));
    EXPECT_EQ(package->volume, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VolumeIndex xmlns=\""
                               "http://www.smpte-ra.org/schemas/429-9/2007/AM\">\n  <Index>1</Index>\n</VolumeIndex>");

    // Every size and digest the packing list states is the file's.
    const auto doc = XMLDocument::parse(package->pkl);
    ASSERT_TRUE(doc);
    const auto sizes = VadeziDCPVerifier::allTexts("Size", *doc);
    const auto hashes = VadeziDCPVerifier::allTexts("Hash", *doc);
    // Entries come in the order picture, sound, composition playlist, so index 0 and index 2 below
    // are the picture and the playlist.
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(hashes[0], sha1Base64(package->dir / "picture.mxf"));
    const fs::path cpl = firstStartingWith(package->dir.path(), "cpl_");
    EXPECT_EQ(sizes[2], std::to_string(fs::file_size(cpl)));
    // Works out the digest with system tools, independent of sha1Base64. The base64 command ends
    // its output with a newline, hence the one added below.
    const auto shell = testing::runTool({"/bin/sh", "-c", "sha1sum \"$0\" | cut -d' ' -f1 | xxd -r -p | base64", cpl.string()});
    EXPECT_EQ(hashes[2] + "\n", shell.output);
}

// Each case alters a fresh base plan and looks only at the composition playlist, for fragments
// that must appear and others that must not.
TEST(DCPPackageXML, ValuesFollowThePlan) {
    struct Case {
        const char* name;
        std::function<void(DCPAuthoringPlan&)> change;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::string scoped = "<meta:ReleaseTerritory scope=\"http://www.smpte-ra.org/schemas/429-16/2014/"
                               "CPL-Metadata#scope/release-territory/UNM49\">001</meta:ReleaseTerritory>";
    // The two 25 fps cases differ only in placement, which shows that the extension list depends
    // on resolution as well as rate. A single frame puts its last marker at 1 - 1 = 0. In the odd
    // width case 1997 is stated as 1998, in line with the dcpActiveExtent checks at the end.
    const Case cases[] = {
        {"one frame", [](auto& p) { p.frameCount = 1; }, {"<Offset>0</Offset>"}, {}},
        {"international", [](auto& p) { p.composition.territory = "INT"; }, {scoped}, {}},
        {"no territory", [](auto& p) { p.composition.territory = ""; },
         {"<meta:ReleaseTerritory>XX</meta:ReleaseTerritory>"}, {}},
        {"lower case", [](auto& p) { p.composition.territory = "de"; },
         {"<meta:ReleaseTerritory>DE</meta:ReleaseTerritory>"}, {}},
        {"escaped title", [](auto& p) { p.composition.title = "A & B\x01<"; },
         {"<meta:FullContentTitleText>A &amp; B&lt;</meta:FullContentTitleText>", "<AnnotationText>A_B_ADV"}, {"\x01"}},
        {"25 at 2K", [](auto& p) { p.editRate = {25, 1}; }, {"ExtensionMetadataList", "<EditRate>25 1</EditRate>"}, {}},
        {"25 at 4K",
         [](auto& p) {
             p.editRate = {25, 1};
             // Twice the 2K sizes: (3996 - 3840) / 2 = 78.
             p.placement = {DCPAspect::flat, 3996, 2160, 3840, 2160, 78, 0, false};
         },
         {"\n          \n        </meta:CompositionMetadataAsset>"}, {"ExtensionMetadataList"}},
        {"30", [](auto& p) { p.editRate = {30, 1}; }, {}, {"ExtensionMetadataList"}},
        {"7.1", [](auto& p) { p.layout = VadeziLayout::sevenOne; }, {"71/L,R,C,LFE,Lss,Rss,HI,VIN,-,-,Lrs,Rrs"}, {}},
        {"odd width",
         [](auto& p) { p.placement = {DCPAspect::flat, 1998, 1080, 1997, 1080, 0, 0, false}; },
         {"<meta:Width>1998</meta:Width>\n            <meta:Height>1080</meta:Height>\n          </meta:MainPictureActiveArea>"},
         {}},
        {"pillarbox", [](auto&) {}, {"<meta:Width>1920</meta:Width>"}, {}},
    };
    for (const Case& c : cases) {
        DCPAuthoringPlan plan = xmlPlan();
        c.change(plan);
        const auto package = writePackage(plan);
        for (const auto& text : c.present) EXPECT_TRUE(contains(package->cpl, text)) << c.name << ": " << text;
        for (const auto& text : c.absent) EXPECT_FALSE(contains(package->cpl, text)) << c.name << ": " << text;
    }
}

// Files stay by the pattern of their name, not because a document lists them: extra.mxf survives,
// while the hidden file, the text file and the nested folder go.
TEST(DCPPackageXML, ForeignFilesGoPackageFilesStay) {
    testing::TempDir dir;
    for (const char* name : {"picture.mxf", "extra.mxf", "cpl_x.xml", "pkl_y.xml", "ASSETMAP.xml", "VOLINDEX.xml",
                             ".hidden", "notes.txt"})
        testing::writeText(dir / name, "x");
    fs::create_directories(dir / "sub" / "deeper");
    testing::writeText(dir / "sub" / "deeper" / "f", "x");
    removeForeignFiles(dir.path());
    // A set makes the comparison independent of directory order.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"picture.mxf", "extra.mxf", "cpl_x.xml", "pkl_y.xml", "ASSETMAP.xml",
                                           "VOLINDEX.xml"}));
    // A missing file is an error for the digest but counts as 0 bytes for the size.
    EXPECT_THROW(sha1Base64(dir / "missing"), std::exception);
    EXPECT_EQ(packageFileSize(dir / "missing"), 0);
}

TEST(DCPPackageXML, OnlyXMLCharactersSurvive) {
    // Drops the control character and U+FFFE, which XML 1.0 forbids, and keeps the tab and a
    // four-byte character. The literal is split because the c would otherwise be read as part of
    // the hex escape.
    EXPECT_EQ(xmlCharactersOnly("a\x01\tb\xef\xbf\xbe" "c\xf0\x9f\x8e\xac"), "a\tbc\xf0\x9f\x8e\xac");
    // A byte that is not valid UTF-8 is dropped without harming the character before it.
    EXPECT_EQ(xmlCharactersOnly("\xc3\xa9\xff"), "\xc3\xa9");
    // Quotes stay as they are, which is enough for element text but not for attribute values.
    EXPECT_EQ(dcpXMLEscaped("<a & \"b\">"), "&lt;a &amp; \"b\"&gt;");
    EXPECT_EQ(dcpActiveExtent(1998, 39, 1920), 1920);
    // The results equal the container less twice the offset: 1998 - 2 * 39 = 1920 even for a 1919
    // wide picture, and 1998 - 0 = 1998 for 1997.
    EXPECT_EQ(dcpActiveExtent(1998, 39, 1919), 1920);
    EXPECT_EQ(dcpActiveExtent(1998, 0, 1997), 1998);
    EXPECT_TRUE(dcpIssueDate().ends_with("+00:00"));
}

}  // namespace
}  // namespace tarvello
