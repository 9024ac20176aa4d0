/*
 * Checks how installed plug-ins are found, recorded, cached and validated. A scan yields records
 * that are put in order, stripped of duplicates and summed up in a signature; merges carry earlier
 * validation states into a new scan, and a probe's result is admitted only while it still fits the
 * list. The first tests work on records made by hand. The last two scan a private LV2 folder,
 * whose search path must be set before the scan, and load fixtures in another process. Settings go
 * to a separate suite per test, so the tests share no cache.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <elf.h>
#include <gtest/gtest.h>

#include <tuple>

#include "Platform/Coding/PlanDecodingError.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Inserts/AudioUnitScan.h"
#include "Tarvello/Inserts/LilvPluginFacts.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "InsertsHostFixtures.h"

namespace tarvello {
namespace {

using Status = AudioUnitValidationStatus;
using testing::TempDir;
using testing::writeText;

// The array reference accepts exactly four characters plus the terminator, so a code of another
// length does not compile. Type and maker code are the same in each record made here, which leaves
// the subtype alone to decide identity.
DiscoveredAudioUnit scanRecord(const char (&subType)[5], std::string name, std::string maker, std::uint32_t version = 1,
                           Status status = Status::notChecked) {
    DiscoveredAudioUnit unit;
    unit.componentType = fourCharCode("aufx");
    unit.componentSubType = fourCharCode(subType);
    unit.componentManufacturer = fourCharCode("test");
    unit.version = version;
    unit.name = std::move(name);
    unit.manufacturerName = std::move(maker);
    unit.typeName = "Effect";
    unit.validationStatus = status;
    return unit;
}

// A new UUID in the name gives each caller its own empty suite.
std::shared_ptr<Defaults> scanSuite() { return Defaults::suite("de.morvane.Tarvello.tests.scan." + makeUUIDString()); }

// Stores the text as raw bytes, past the encoder, so that damaged documents can be put in the
// cache as well.
void storeCacheBytes(Defaults& defaults, const std::string& text) {
    defaults.set(AudioUnitScan::cacheKey, DefaultsData{std::vector<std::uint8_t>(text.begin(), text.end())});
}

TEST(DiscoveredAudioUnit, CodingKeepsEveryFieldAndRefusesDamagedRecords) {
    auto unit = scanRecord("dely", "Delay", "Maker");
    // The largest 32-bit value, which would come back wrong if the codes passed through a signed
    // 32-bit number.
    unit.componentType = 0xFFFFFFFF;
    unit.uri = "urn:example:delay";
    EXPECT_FALSE(encodeDiscoveredAudioUnit(unit).contains("channels")) << "not known: left out";
    unit.channels = 1;
    const auto coded = encodeDiscoveredAudioUnit(unit);
    EXPECT_FALSE(coded.contains("validationMessage"));
    // Going through dump and parse tests the written text, not just the JSON object in memory.
    EXPECT_EQ(decodeDiscoveredAudioUnit(nlohmann::json::parse(coded.dump())), unit);
    unit.validationMessage = "why";
    unit.validationStatus = Status::manuallyDisabled;
    EXPECT_EQ(decodeDiscoveredAudioUnit(nlohmann::json::parse(encodeDiscoveredAudioUnit(unit).dump())), unit);

    // The undamaged record. Each case below spoils one thing in a copy: an unknown status word, a
    // version of 2^32 that is one too large for 32 bits, a negative code, and a missing required
    // field.
    const nlohmann::json good = nlohmann::json::parse(encodeDiscoveredAudioUnit(unit).dump());
    for (const auto& damage : std::vector<std::function<void(nlohmann::json&)>>{
             [](auto& j) { j["validationStatus"] = "disabled"; },
             [](auto& j) { j["version"] = 4294967296ull; },
             [](auto& j) { j["componentSubType"] = -1; },
             [](auto& j) { j.erase("typeName"); },
         }) {
        auto bad = good;
        damage(bad);
        EXPECT_THROW(decodeDiscoveredAudioUnit(bad), PlanDecodingError) << bad.dump();
    }
    // A null message reads like an absent one and is no damage.
    auto nullMessage = good;
    nullMessage["validationMessage"] = nullptr;
    EXPECT_FALSE(decodeDiscoveredAudioUnit(nullMessage).validationMessage);
}

TEST(DiscoveredAudioUnit, IdentityAndTypeNames) {
    DiscoveredAudioUnit delay;
    delay.componentType = fourCharCode("aufx");
    delay.componentSubType = fourCharCode("dely");
    delay.componentManufacturer = fourCharCode("appl");
    // The key is type, subtype and maker as decimal numbers: "aufx" is 0x61756678, which is
    // 1635083896.
    EXPECT_EQ(delay.identityKey(), "1635083896-1684368505-1634758764");
    auto updated = delay;
    // The version belongs to equality but not to identity, so an updated plug-in keeps its key and
    // can be matched with its older record.
    updated.version = 2;
    EXPECT_EQ(updated.identityKey(), delay.identityKey());
    EXPECT_EQ(updated.id(), delay.id());
    EXPECT_NE(updated, delay);
    constexpr std::uint32_t AUFX = fourCharCode("aufx"), AUMF = fourCharCode("aumf");
    // The class's word, in the user's language where the tables have it; the
    // other platform's type words of older caches, and no class, read "Effect".
    for (const auto& [type, typeName, shown] : std::vector<std::tuple<std::uint32_t, std::string, std::string>>{
             {AUFX, "Compressor", localized("inserts.unitType.lv2.Compressor")},
             {AUMF, "Parametric EQ", localized("inserts.unitType.lv2.ParametricEQ")},
             {AUFX, "Own Class", "Own Class"},
             {AUFX, "", localized("inserts.unitType.effect")},
             {AUMF, "Music Effect", localized("inserts.unitType.effect")},
             {AUFX, "Effect", localized("inserts.unitType.effect")}}) {
        delay.componentType = type;
        delay.typeName = typeName;
        // The class word leads to its table key without the space, "Parametric EQ" to
        // ParametricEQ. A word the tables lack, such as "Own Class", is shown unchanged.
        EXPECT_EQ(delay.displayTypeName(), shown) << typeName;
    }
    // The trailing word "Plugin" is cut off whether or not a space precedes it. The bare word
    // leaves nothing, which then reads as a plug-in of no class.
    EXPECT_EQ(LilvPluginFacts::classWord("Compressor Plugin"), "Compressor");
    EXPECT_EQ(LilvPluginFacts::classWord("Comb FilterPlugin"), "Comb Filter");
    EXPECT_EQ(LilvPluginFacts::classWord("Plugin"), "");
    // A unit that was not checked yet counts as available. What blocks it is a failure, the user's
    // own refusal or the wrong architecture.
    for (const auto& [status, available] : std::vector<std::pair<Status, bool>>{
             {Status::notChecked, true}, {Status::validated, true}, {Status::manuallyEnabled, true},
             {Status::failed, false}, {Status::manuallyDisabled, false}, {Status::incompatibleArchitecture, false}})
        EXPECT_EQ(isAvailable(status), available) << rawValue(status);
}

TEST(AudioUnitScan, NormalizationAndSignature) {
    // The signature is the number of units, a bar, then the codes and version of the units joined
    // by colons. An empty list still gives "0|", which differs from having no signature.
    EXPECT_EQ(AudioUnitScan::installedSignature({}), "0|");
    DiscoveredAudioUnit delay;
    delay.componentType = fourCharCode("aufx");
    delay.componentSubType = fourCharCode("dely");
    delay.componentManufacturer = fourCharCode("appl");
    delay.version = 65536;
    EXPECT_EQ(AudioUnitScan::installedSignature({delay}), "1|1635083896:1684368505:1634758764:65536");

    auto first = scanRecord("bbbb", "Beta", "apple");
    // Shares its identity with the record before it. The later one is dropped even though its
    // version is higher and its status differs.
    auto twin = scanRecord("bbbb", "Other", "Zed", 9, Status::failed);
    auto alpha = scanRecord("aaaa", "Alpha", "Apple");
    auto zulu = scanRecord("zzzz", "Zulu", "Acme");
    const auto normalized = AudioUnitScan::normalizeUnits({first, twin, alpha, zulu});
    // Makers that differ only in case fall through to the name; the first of one identity wins.
    ASSERT_EQ(normalized, (std::vector<DiscoveredAudioUnit>{zulu, alpha, first}));
    // The order of the list does not matter to the signature, so a scan that finds the same units
    // in another order does not look like a change.
    EXPECT_EQ(AudioUnitScan::installedSignature({zulu, alpha, first}), AudioUnitScan::installedSignature({first, zulu, alpha}));
    // One changed version is enough to alter it: the twin has the same codes but version 9 instead
    // of 1.
    EXPECT_NE(AudioUnitScan::installedSignature({zulu, alpha, first}), AudioUnitScan::installedSignature({zulu, alpha, twin}));
}

TEST(AudioUnitScan, CacheReadingAndMigration) {
    auto defaults = scanSuite();
    // A suite with nothing stored gives no cache, which is distinct from a cache with no units.
    EXPECT_FALSE(AudioUnitScan::loadCache(*defaults));
    storeCacheBytes(*defaults, R"({"signature":"0|","units":[]})");
    // An empty document is a cache; it predates the recovery version and is rewritten at once.
    ASSERT_TRUE(AudioUnitScan::loadCache(*defaults));
    // Read straight from the settings, because the point is that loading wrote the recovery
    // version back and did not just add it in memory.
    const auto rewritten = defaults->data(AudioUnitScan::cacheKey)->bytes;
    EXPECT_EQ(AudioUnitScan::decodeCache(std::string(rewritten.begin(), rewritten.end()))->hostFailureRecoveryVersion, 1);

    // Two failures that differ in their message. Migration resets the one carrying this error
    // number to unchecked and clears its message, so it can be tried again; the crash stays
    // failed.
    auto oldFailure = scanRecord("aaaa", "A", "M", 1, Status::failed);
    oldFailure.validationMessage = "error 1108755 while loading";
    auto otherFailure = scanRecord("bbbb", "B", "M", 1, Status::failed);
    otherFailure.validationMessage = "crashed";
    // The missing recovery version is what makes loading migrate this cache.
    AudioUnitScan::Cache versionless{"sig", {oldFailure, otherFailure}, std::nullopt};
    storeCacheBytes(*defaults, AudioUnitScan::encodeCache(versionless));
    const auto migrated = AudioUnitScan::loadCache(*defaults);
    ASSERT_TRUE(migrated);
    EXPECT_EQ(migrated->signature, "sig");
    EXPECT_EQ(migrated->units[0].validationStatus, Status::notChecked);
    EXPECT_FALSE(migrated->units[0].validationMessage);
    EXPECT_EQ(migrated->units[1], otherFailure);
    // A second load finds the migrated cache in the settings and changes nothing more.
    EXPECT_EQ(AudioUnitScan::loadCache(*defaults), migrated);

    // A version that is present stops the migration, even when it is 0 or higher than the current
    // 1: the old failure stays as it was.
    for (const std::int64_t version : {0, 2}) {
        storeCacheBytes(*defaults, AudioUnitScan::encodeCache({"sig", {oldFailure}, version}));
        EXPECT_EQ(AudioUnitScan::loadCache(*defaults)->units[0], oldFailure) << version;
    }
    // In turn: text that is not JSON, a missing signature, missing units, and one unit with an
    // unknown status. A single bad unit makes the whole cache unreadable.
    for (const std::string bad : {"not json", R"({"units":[]})", R"({"signature":"0|"})",
                                  R"({"signature":"1|","units":[{"componentType":1,"componentSubType":2,"componentManufacturer":3,"version":0,"name":"n","manufacturerName":"m","typeName":"t","validationStatus":"disabled"}]})"}) {
        storeCacheBytes(*defaults, bad);
        EXPECT_FALSE(AudioUnitScan::loadCache(*defaults)) << bad;
        // Left as it was, for the next write to replace.
        EXPECT_EQ(defaults->data(AudioUnitScan::cacheKey)->bytes.size(), bad.size());
    }
}

TEST(AudioUnitScan, MergesCarryStatesByIdentityAndVersion) {
    // Takes the record by value, so the shared originals stay unchecked and can serve as the
    // scan's fresh findings.
    auto msg = [](DiscoveredAudioUnit u, Status s, std::optional<std::string> m) {
        u.validationStatus = s;
        u.validationMessage = std::move(m);
        return u;
    };
    const auto a = scanRecord("aaaa", "A", "M"), b = scanRecord("bbbb", "B", "M"), c = scanRecord("cccc", "C", "M"),
               d = scanRecord("dddd", "D", "M"), e = scanRecord("eeee", "E", "M");
    // The earlier states. Unit a appears twice, and the expected results show that its first entry
    // decides and the "second twin" is ignored.
    const std::vector<DiscoveredAudioUnit> old = {
        msg(a, Status::validated, std::nullopt), msg(b, Status::manuallyDisabled, "off"),
        msg(c, Status::manuallyEnabled, "why"), msg(d, Status::incompatibleArchitecture, "arch"),
        msg(scanRecord("eeee", "E", "M", 1), Status::failed, "boom"), msg(a, Status::failed, "second twin")};
    // The failure was recorded for version 1. The installed version is now 2, so the old verdict
    // must not be carried over.
    auto eUpdated = scanRecord("eeee", "E", "M", 2);
    // Was enabled by hand before, but this scan finds the wrong architecture. That finding
    // outranks the user's earlier choice in each of the three merges.
    const auto cNowIncompatible = msg(c, Status::incompatibleArchitecture, "arch");
    const std::vector<DiscoveredAudioUnit> scanned = {a, b, cNowIncompatible, d, eUpdated};

    // The signature check and the first scan carry the same states. A rescan forgets what was
    // established automatically, so a and d return to unchecked, but it keeps the manual refusal
    // of b. The new version of e starts afresh in all three.
    struct Case {
        const char* kind;
        std::vector<DiscoveredAudioUnit> merged, expected;
    } cases[] = {
        {"signature check", AudioUnitScan::mergeSignatureCheck(scanned, old),
         {msg(a, Status::validated, std::nullopt), msg(b, Status::manuallyDisabled, "off"), cNowIncompatible,
          msg(d, Status::incompatibleArchitecture, "arch"), eUpdated}},
        {"first scan", AudioUnitScan::mergeScan(scanned, old, false),
         {msg(a, Status::validated, std::nullopt), msg(b, Status::manuallyDisabled, "off"), cNowIncompatible,
          msg(d, Status::incompatibleArchitecture, "arch"), eUpdated}},
        {"rescan", AudioUnitScan::mergeScan(scanned, old, true),
         {a, msg(b, Status::manuallyDisabled, "off"), cNowIncompatible, d, eUpdated}},
    };
    for (const auto& test : cases) EXPECT_EQ(test.merged, test.expected) << test.kind;
}

TEST(AudioUnitScan, ValidationResultAcceptance) {
    const auto unit = scanRecord("aaaa", "A", "M", 3);
    auto result = unit;
    result.validationStatus = Status::failed;
    result.validationMessage = "boom";
    // The revision now stored for the unit. A result is compared with it by the revision its probe
    // started from, here "R1".
    const std::map<std::string, std::string> revisions = {{unit.identityKey(), "R1"}};
    // A result is accepted when identity, version and revision still fit and the user has not
    // disabled the unit meanwhile. Each refused case breaks one of these conditions.
    struct Case {
        const char* what;
        std::vector<DiscoveredAudioUnit> units;
        std::optional<std::string> revision;
        bool accepted;
    } cases[] = {
        {"same revision", {unit}, "R1", true},
        {"revision changed meanwhile", {unit}, "R0", false},
        {"revision none but one stored", {unit}, std::nullopt, false},
        {"other version", {scanRecord("aaaa", "A", "M", 4)}, "R1", false},
        {"gone", {scanRecord("bbbb", "B", "M", 3)}, "R1", false},
        {"manually disabled", {scanRecord("aaaa", "A", "M", 3, Status::manuallyDisabled)}, "R1", false},
    };
    for (auto& test : cases) {
        // Accepting a result changes the list in place, so each case works on its own copy.
        auto units = test.units;
        EXPECT_EQ(AudioUnitScan::applyValidationResult(units, result, test.revision, revisions), test.accepted) << test.what;
        // Holds in both directions: an accepted result sets the failure, and a refused one must
        // leave the status alone.
        EXPECT_EQ(units[0].validationStatus == Status::failed, test.accepted) << test.what;
    }
    std::vector<DiscoveredAudioUnit> fresh = {unit};
    // No revision on either side counts as a match, so a unit without a stored revision can take
    // its result.
    EXPECT_TRUE(AudioUnitScan::applyValidationResult(fresh, result, std::nullopt, {}));
}

// A private plug-in folder: the fixtures, the two Debian packages of this
// suite, and a bundle of Turtle written here with two plug-ins whose codes
// coincide, one built for another processor and one without audio inputs.
class PrivatePluginPath {
public:
    PrivatePluginPath() {
        // Names the build directory whose test-lv2 folder holds the built fixtures. Without the
        // variable the current directory takes its place.
        const char* build = std::getenv("TARVELLO_TEST_BUILD_DIR");
        std::filesystem::create_directories(dir_ / "packages");
        // The core bundle names the plug-in classes, as on every system.
        for (const char* bundle : {"mda.lv2", "calf.lv2", "core.lv2"})
            std::filesystem::create_directory_symlink(std::filesystem::path("/usr/lib/lv2") / bundle, dir_ / "packages" / bundle);
        const auto own = dir_ / "own" / "written.lv2";
        // The manifest announces the four plug-ins and points to plugins.ttl for the rest. Just
        // "foreign" names a binary that is written below; none.so is not created here, so the
        // other three can be listed but not loaded.
        std::string manifest = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
        for (const char* name : {"twin-3522", "twin-5775", "foreign", "generator"})
            manifest += std::string("<https://morvane.de/tarvello/lv2/test#") + name +
                        "> a lv2:Plugin ; lv2:binary <" + (std::string(name) == "foreign" ? "foreign.so" : "none.so") +
                        "> ; rdfs:seeAlso <plugins.ttl> .\n";
        writeText(own / "manifest.ttl", manifest);
        std::string plugins =
            "@prefix doap: <http://usefulinc.com/ns/doap#> .\n@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
            "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix t: <https://morvane.de/tarvello/lv2/test#> .\n"
            "t:m a foaf:Person ; foaf:name \"Written Here\" .\n";
        // One audio input and one audio output, which makes a plug-in with one channel.
        const std::string mono = " lv2:port [ a lv2:AudioPort, lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] , "
                                 "[ a lv2:AudioPort, lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n";
        // The two twins differ in URI and name. Only this one states a version, minor 2 and micro
        // 5, which the scan test looks for.
        plugins += "t:twin-3522 a lv2:Plugin ; doap:name \"Twin One\" ; doap:maintainer t:m ; lv2:minorVersion 2 ; lv2:microVersion 5 ;" + mono;
        plugins += "t:twin-5775 a lv2:Plugin ; doap:name \"Twin Two\" ; doap:maintainer t:m ;" + mono;
        plugins += "t:foreign a lv2:Plugin ; doap:name \"Foreign\" ; doap:maintainer t:m ;" + mono;
        // Has an output but no input, so it cannot work as an insert and the scan must leave it
        // out.
        plugins += "t:generator a lv2:Plugin ; doap:name \"Generator\" ; doap:maintainer t:m ; lv2:port [ a lv2:AudioPort, "
                   "lv2:OutputPort ; lv2:index 0 ; lv2:symbol \"out\" ; lv2:name \"Out\" ] .\n";
        writeText(own / "plugins.ttl", plugins);
        // An ELF header for a processor this is not.
        unsigned char header[64] = {0x7f, 'E', 'L', 'F', ELFCLASS64, ELFDATA2LSB, 1};
        // The machine number stands at offset 18 of an ELF header. It takes two bytes, the low one
        // first, because the header declares little-endian data.
        header[18] = EM_S390 & 0xFF;
        header[19] = EM_S390 >> 8;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before a scan can read it.
        std::ofstream(own / "foreign.so", std::ios::binary).write(reinterpret_cast<char*>(header), sizeof header);
        // Replaces the usual search path with three folders: the bundle written here, the built
        // fixtures and the linked packages. Plug-ins installed elsewhere on the machine therefore
        // do not show up in the results.
        environment_.set("LV2_PATH", (dir_ / "own").string() + ":" + std::string(build ? build : ".") + "/test-lv2:" +
                                         (dir_ / "packages").string());
    }
    std::filesystem::path folder() const { return dir_.path(); }

private:
    // Declared before environment_, so it is destroyed after it and the folder outlasts the object
    // that holds the search path.
    TempDir dir_;
    testing::ScopedEnvironment environment_;
};

// Returns the first match or null. The pointer leads into the given vector and is valid only as
// long as that vector lives unchanged, so do not pass a temporary and keep the result.
const DiscoveredAudioUnit* unitWithURI(const std::vector<DiscoveredAudioUnit>& units, const std::string& uri) {
    for (const auto& unit : units)
        if (unit.uri == uri) return &unit;
    return nullptr;
}

// Accepts letters and digits only, so a space or punctuation fails too. The cast matters because
// isalnum is undefined for negative char values.
bool isPrintableCode(std::uint32_t code) {
    for (const char c : fourCharText(code))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

TEST(AudioUnitScan, ScanOfAPrivatePluginPath) {
    PrivatePluginPath path;
    auto defaults = scanSuite();
    // Without a choice only the program's own plug-ins are listed.
    const auto own = AudioUnitScan::scanComponents(*defaults);
    std::set<std::string> names;
    for (const auto& unit : own.units) {
        EXPECT_EQ(unit.componentManufacturer, InsertsUnitIdentity::builtinManufacturer);
        names.insert(unit.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"AUDelay", "AUGraphicEQ"}));
    // A string is not a yes or no, so it counts as no choice made and the list stays restricted.
    defaults->set(AudioUnitScan::appleOnlyKey, "no");
    EXPECT_EQ(AudioUnitScan::scanComponents(*defaults).units, own.units);

    defaults->set(AudioUnitScan::appleOnlyKey, false);
    const auto all = AudioUnitScan::scanComponents(*defaults);
    // The scan must hand out units that are already in normal form, with a signature computed from
    // that same list. Otherwise comparing it with a stored signature would report changes that did
    // not happen.
    EXPECT_EQ(all.signature, AudioUnitScan::installedSignature(all.units));
    EXPECT_EQ(AudioUnitScan::normalizeUnits(all.units), all.units);
    for (const auto& unit : all.units) {
        EXPECT_TRUE(isPrintableCode(unit.componentSubType) && isPrintableCode(unit.componentManufacturer)) << unit.uri;
        EXPECT_TRUE(unit.componentType == fourCharCode("aufx") || unit.componentType == fourCharCode("aumf"));
    }
    const auto* gain = unitWithURI(all.units, std::string(testing::fixtureURI) + "gain");
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->name, "Fixture Gain");
    EXPECT_EQ(gain->manufacturerName, "Tarvello Test Fixtures");
    EXPECT_EQ(gain->validationStatus, Status::notChecked);
    EXPECT_EQ(gain->id(), testing::pluginCodes(gain->uri));
    // An assertion, because the lines below use the result of this same lookup without checking
    // for null.
    ASSERT_TRUE(unitWithURI(all.units, "http://drobilla.net/plugins/mda/Delay"));
    EXPECT_TRUE(unitWithURI(all.units, "http://calf.sourceforge.net/plugins/Reverb"));
    EXPECT_GT(unitWithURI(all.units, "http://drobilla.net/plugins/mda/Delay")->version, 0u);
    // Each unit is typed by its class in the LV2 world's words; a plug-in of no class is an effect.
    setLanguageOverride("de");
    for (const auto& [uri, typeName, shown] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"http://drobilla.net/plugins/mda/Delay", "Delay", "Delay"},
             {"http://calf.sourceforge.net/plugins/Reverb", "Reverb", "Hall"},
             {"https://morvane.de/tarvello/lv2/graphic-eq", "Equaliser", "Equalizer"},
             {std::string(testing::fixtureURI) + "gain", "", "Effekt"}}) {
        const auto* unit = unitWithURI(all.units, uri);
        ASSERT_TRUE(unit) << uri;
        EXPECT_EQ(unit->typeName, typeName) << uri;
        EXPECT_EQ(unit->displayTypeName(), shown) << uri;
    }
    setLanguageOverride("");

    const auto* first = unitWithURI(all.units, std::string(testing::fixtureURI) + "twin-3522");
    ASSERT_TRUE(first);
    // Minor version in the upper half, micro version in the lower: 2 * 65536 + 5 = 131077.
    EXPECT_EQ(first->version, (2u << 16) | 5u);
    EXPECT_EQ(first->channels, 1u) << "one audio port each way";
    EXPECT_EQ(unitWithURI(all.units, "http://drobilla.net/plugins/mda/Delay")->channels, 2u);
    // Both twins arrive at the same codes, so just one can be listed. The other is not lost
    // silently: it is recorded as refused, together with the URI of the plug-in that took its
    // place.
    EXPECT_FALSE(unitWithURI(all.units, std::string(testing::fixtureURI) + "twin-5775"));
    ASSERT_EQ(all.refused.size(), 1u);
    EXPECT_EQ(all.refused[0].uri, std::string(testing::fixtureURI) + "twin-5775");
    EXPECT_EQ(all.refused[0].takenBy, first->uri);

    // A plug-in for another processor stays in the list with its reason, unlike the generator
    // below, which does not appear at all.
    const auto* foreign = unitWithURI(all.units, std::string(testing::fixtureURI) + "foreign");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->validationStatus, Status::incompatibleArchitecture);
    EXPECT_EQ(foreign->validationMessage, localized("inserts.validation.appleSiliconRequired"));
    EXPECT_FALSE(unitWithURI(all.units, std::string(testing::fixtureURI) + "generator"));
}

TEST(AudioUnitScan, ProbeLoadsOutOfProcessWithinItsLimit) {
    testing::PluginHostEnvironment environment;
    PrivatePluginPath path;
    auto defaults = scanSuite();
    defaults->set(AudioUnitScan::appleOnlyKey, false);
    const auto scanned = AudioUnitScan::scanComponents(*defaults).units;
    // Returns a copy, so the tests can change its status freely. A missing fixture is noted with
    // EXPECT because ASSERT cannot be used in a function that returns a value; the empty record
    // lets the test go on.
    const auto fixture = [&](const char* name) {
        const auto* unit = unitWithURI(scanned, std::string(testing::fixtureURI) + name);
        EXPECT_TRUE(unit) << name;
        return unit ? *unit : DiscoveredAudioUnit{};
    };
    const auto limit = std::chrono::milliseconds(2000);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(AudioUnitScan::probeUnit(fixture("gain"), limit).validationStatus, Status::validated);

    // One fixture crashes while loading and the other never returns. Both have to end as a failure
    // with a message, and this test process has to survive them.
    for (const char* name : {"crash-load", "hang-load"}) {
        started = std::chrono::steady_clock::now();
        const auto probed = AudioUnitScan::probeUnit(fixture(name), limit);
        EXPECT_EQ(probed.validationStatus, Status::failed) << name;
        EXPECT_TRUE(probed.validationMessage && !probed.validationMessage->empty()) << name;
        // Three seconds on top of the limit leave room for starting and ending the other process,
        // so a hanging plug-in is given up within five seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, limit + std::chrono::seconds(3)) << name;
    }
    // A cancelled probe leaves the unit as it was.
    std::stop_source stop;
    auto previous = fixture("hang-load");
    // A status that a probe would not give by itself, so an unchanged record can be told from a
    // new verdict.
    previous.validationStatus = Status::manuallyEnabled;
    std::thread canceller([&] {
        // The request comes after 0.3 seconds, far ahead of the 20-second limit, so it is the
        // cancellation that ends the probe and not the timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    EXPECT_EQ(AudioUnitScan::probeUnit(previous, std::chrono::seconds(20), stop.get_token()), previous);
    // Needed before the test ends: destroying a thread that can still be joined terminates the
    // program, and this one refers to the local stop source.
    canceller.join();
    // Loading this fixture would turn it into a failure, as shown above. That the record comes
    // back unchanged shows that a unit of the wrong architecture is not tried.
    auto incompatible = fixture("crash-load");
    incompatible.validationStatus = Status::incompatibleArchitecture;
    EXPECT_EQ(AudioUnitScan::probeUnit(incompatible, limit), incompatible);
}

}  // namespace
}  // namespace tarvello
