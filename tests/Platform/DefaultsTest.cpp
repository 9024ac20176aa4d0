/*
 * Checks the settings store through its public calls: a suite is opened by name, values are set,
 * and then read back through typed getters, whole-suite listings or atomic changes. Several cases
 * close a suite and open it again by name, or open it from forked processes, so what they compare
 * has been through storage. Values too large to read follow a path of their own: a read moves them
 * to a second key ending in ".unreadable", and the original key is reported once through
 * takeSetAsideKeys. Suites here have random names, which keeps one run's values out of another's.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "support/KeyChangeRefusal.h"
#include "support/Locales.h"

namespace tarvello {

namespace {
std::shared_ptr<Defaults> freshSuite() { return Defaults::suite("test.defaults." + makeUUIDString()); }
}  // namespace

// The first Defaults goes out of scope before the suite is opened again, so the checks see stored
// values rather than ones held by the writing object. Comparing whole DefaultsValue objects checks
// the type as well as the content.
TEST(Defaults, ValuesKeepTheirTypeAcrossReopen) {
    std::string name = "test.defaults." + makeUUIDString();
    DefaultsDictionary dict{{"n", DefaultsValue(std::int64_t{7})}, {"s", DefaultsValue("x")}};
    // File names as a file system gives them, bytes that are not UTF-8 among them.
    const std::string name8 = "/take/bad\xff\xfename.wav";
    // The odd bytes stand both as a key and as a value, since either place could lose them when
    // written as text.
    DefaultsDictionary byName{{name8, DefaultsValue(name8)}, {"plain.wav", DefaultsValue("x")}};
    {
        auto d = Defaults::suite(name);
        d->set("bool", true);
        d->set("int", std::int64_t{-42});
        d->set("double", 0.1);
        d->set("string", "grüße");
        d->set("data", DefaultsData{{0, 1, 255}});
        d->set("date", DefaultsDate{1.5e9});
        d->set("array", DefaultsArray{DefaultsValue(1), DefaultsValue("two")});
        d->set("dict", dict);
        // JSON has no number for infinity, so this value needs a stored form that a plain JSON
        // number cannot give.
        d->set("inf", std::numeric_limits<double>::infinity());
        d->set("name", name8);
        d->set("names", DefaultsArray{DefaultsValue(name8)});
        d->set("byName", byName);
    }
    auto d = Defaults::suite(name);
    EXPECT_EQ(d->object("bool"), DefaultsValue(true));
    EXPECT_EQ(d->object("int"), DefaultsValue(std::int64_t{-42}));
    EXPECT_EQ(d->object("double"), DefaultsValue(0.1));
    EXPECT_EQ(d->string("string"), "grüße");
    EXPECT_EQ(d->data("data")->bytes, (std::vector<std::uint8_t>{0, 1, 255}));
    // A date holds a plain number of seconds inside, so it must come back marked as a date and not
    // as a double.
    EXPECT_TRUE(d->object("date")->is<DefaultsDate>());
    EXPECT_EQ(d->array("array")->size(), 2u);
    EXPECT_EQ(d->dictionary("dict"), dict);
    EXPECT_EQ(d->doubleValue("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(d->string("name"), name8);
    EXPECT_EQ(d->array("names"), (DefaultsArray{DefaultsValue(name8)}));
    EXPECT_EQ(d->dictionary("byName"), byName);
    // A Boolean is not data, and data is not a string.
    EXPECT_FALSE(d->data("bool"));
    // A typed getter answers empty when the stored value has another type; it neither converts nor
    // throws here.
    EXPECT_FALSE(d->string("data"));
    EXPECT_FALSE(d->object("missing"));
    Defaults::removeSuite(name);
    // The suite is removed while d is still open on it, and d must then list nothing.
    EXPECT_TRUE(d->storedValues().empty());
}

// Settings are read back as they were written under any locale, one whose
// numbers take a decimal comma among them (the windows take the environment's).
TEST(Defaults, NumbersReadBackAlikeUnderEveryLocale) {
    const auto german = testing::germanLocale();
    // A missing locale fails the test instead of skipping it, because the decimal comma would
    // otherwise go unchecked without notice.
    ASSERT_TRUE(german) << "no German locale, and none could be made with localedef";
    const std::string name = "test.defaults." + makeUUIDString();
    {
        auto d = Defaults::suite(name);
        d->set("double", 2.5);
        d->set("text", "0.125");
    }
    // The values were written before this switch and are read after it. A parser that follows the
    // locale would stop at the point and read 2.5 as 2.
    testing::ScopedProcessLocale comma(*german);
    // Proves that the switch took effect; with a decimal point still in force the checks below
    // would pass for nothing.
    ASSERT_EQ(testing::ScopedProcessLocale::decimalPoint(), ",");
    const auto d = Defaults::suite(name);
    EXPECT_EQ(d->object("double"), DefaultsValue(2.5));
    EXPECT_EQ(d->doubleValue("double"), 2.5);
    // This one was stored as text, so doubleValue has to convert it on reading. That is a second
    // parsing path, and it too must expect a point.
    EXPECT_EQ(d->doubleValue("text"), 0.125);
    Defaults::removeSuite(name);
}

TEST(Defaults, ValuesNestedTooDeeplyDoNotDecode) {
    // Builds arrays within arrays around one Boolean. A level opens an object and an array, and
    // the innermost object adds one more, so the JSON depth is 2 * levels + 1: two levels give
    // {"a":[{"a":[{"b":true}]}]}, which is 5 deep.
    const auto nestedArrays = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += R"({"a":[)";
        text += R"({"b":true})";
        for (int i = 0; i < levels; ++i) text += "]}";
        return text;
    };
    // This text is 100001 JSON levels deep. It must be answered with an empty result, where a
    // decoder recursing without a limit could run out of stack.
    EXPECT_FALSE(decodeDefaultsValue(nestedArrays(50000)));
    // Two JSON levels a value level: the deepest that reads, and one more.
    const auto deepest = decodeDefaultsValue(nestedArrays(storedJSONNestingLimit / 2 - 1));
    ASSERT_TRUE(deepest);
    // What decodes at the limit must also encode to something that decodes again, or a value could
    // be written and then be lost to its reader.
    EXPECT_EQ(decodeDefaultsValue(encodeDefaultsValue(*deepest)), deepest);
    // Were the limit 100, the text above would have 49 levels and a depth of 99, while this one
    // has 50 and a depth of 101.
    EXPECT_FALSE(decodeDefaultsValue(nestedArrays(storedJSONNestingLimit / 2)));
    // Brackets inside a text, after an escaped quote, are no nesting.
    const std::string brackets(1000, '[');
    // The text opens with an escaped quote. A depth count that took it for the end of the string
    // would see 1000 open brackets and refuse the value.
    EXPECT_EQ(decodeDefaultsValue(R"({"s":"\")" + brackets + R"("})"), DefaultsValue("\"" + brackets));
}

// Stored as hex, data of n bytes takes 2n + 8 characters of stored text.
TEST(Defaults, AValueAboveTheSizeLimitIsSetAsideUnreadOnce) {
    auto d = freshSuite();
    // Solves 2n + 8 <= limit for n. With a limit of 108, n is 50 and fills it exactly, while 51
    // bytes would take 110 characters.
    const std::size_t largestData = (Defaults::storedValueSizeLimit - 8) / 2;
    d->set("fits", DefaultsData{std::vector<std::uint8_t>(largestData, 0xab)});
    d->set("big", DefaultsData{std::vector<std::uint8_t>(largestData + 1, 0xab)});
    // Occupies the name that "big" will be moved to, so setting a value aside has to cope with a
    // key that is already taken.
    d->set("big.unreadable", "an older one");
    d->set("other", 1);
    ASSERT_TRUE(d->data("fits"));
    EXPECT_EQ(d->data("fits")->bytes.size(), largestData);
    // This read does the work: it finds the value too large, moves it to "big.unreadable" and
    // answers as if nothing were stored.
    EXPECT_FALSE(d->object("big"));
    EXPECT_FALSE(d->hasStoredValue("big"));
    EXPECT_TRUE(d->hasStoredValue("big.unreadable"));
    EXPECT_FALSE(d->object("big.unreadable")) << "the value aside is never read, nor moved again";
    EXPECT_TRUE(d->hasStoredValue("big.unreadable"));
    EXPECT_FALSE(d->hasStoredValue("big.unreadable.unreadable"));
    // The argument limits which keys are reported. Asking for "fits" must not use up the notice
    // for "big", which the next call still gets; once taken, it is not told again.
    EXPECT_EQ(d->takeSetAsideKeys({"fits"}), std::vector<std::string>{});
    EXPECT_EQ(d->takeSetAsideKeys({"big"}), std::vector<std::string>{"big"});
    EXPECT_TRUE(d->takeSetAsideKeys().empty());

    // Also when met inside a change of the key, or in the list of every value.
    d->set("big", DefaultsData{std::vector<std::uint8_t>(largestData + 1, 0)});
    // Starts with a value so that an empty result proves the callback ran and was handed nothing.
    std::optional<DefaultsValue> seen = DefaultsValue("untouched");
    d->update("big", [&](const std::optional<DefaultsValue>& stored) {
        seen = stored;
        return DefaultsValue(2);
    });
    EXPECT_FALSE(seen);
    EXPECT_EQ(d->integer("big"), 2);
    d->set("huge", DefaultsData{std::vector<std::uint8_t>(largestData + 1, 0)});
    const auto all = d->storedValues();
    EXPECT_FALSE(all.contains("huge"));
    EXPECT_TRUE(all.contains("fits"));
    // "big" was set aside by update and "huge" by storedValues, so both paths must leave a notice.
    EXPECT_EQ(d->takeSetAsideKeys(), (std::vector<std::string>{"big", "huge"}));

    // The argument names what to keep, by its full set-aside key, whereas takeSetAsideKeys takes
    // the original key.
    d->removeSetAsideValues({"huge.unreadable"});
    EXPECT_FALSE(d->hasStoredValue("big.unreadable"));
    EXPECT_TRUE(d->hasStoredValue("huge.unreadable"));
    EXPECT_EQ(d->integer("other"), 1);
    Defaults::removeSuite(d->suiteName());
}

// A value too large to read that cannot be moved aside (the store refuses the
// write) stays where it is, whole: the read answers as for a missing value and
// fails no caller. Once the store takes writes again it goes aside.
TEST(Defaults, AValueThatCannotGoAsideStaysWholeAndItsReadGoesOn) {
    auto d = freshSuite();
    const std::size_t largestData = (Defaults::storedValueSizeLimit - 8) / 2;
    d->set("big", DefaultsData{std::vector<std::uint8_t>(largestData + 1, 0xab)});
    d->set("other", 1);
    testing::KeyChangeRefusal refusal(*d);
    // The stored length lets the test see that the value stays whole without reading it through
    // the suite; -1 stands for a key that holds nothing.
    const long long length = refusal.storedLength("big");
    ASSERT_GT(length, static_cast<long long>(Defaults::storedValueSizeLimit));

    std::optional<DefaultsValue> read = DefaultsValue("untouched");
    EXPECT_NO_THROW(read = d->object("big"));
    EXPECT_FALSE(read);
    DefaultsDictionary all;
    EXPECT_NO_THROW(all = d->storedValues());
    EXPECT_FALSE(all.contains("big"));
    ASSERT_TRUE(all.contains("other"));
    EXPECT_EQ(all.at("other"), DefaultsValue(std::int64_t{1}));
    EXPECT_EQ(refusal.storedLength("big"), length) << "the value left its key";
    EXPECT_EQ(refusal.storedLength("big.unreadable"), -1);
    // No notice may be given for a move that did not happen, or a caller would report a value as
    // set aside while it still sits under its key.
    EXPECT_TRUE(d->takeSetAsideKeys().empty()) << "told as set aside";

    refusal.lift();
    // The same read is tried again and now succeeds in moving the value, so the earlier refusal
    // must not be remembered as final.
    EXPECT_FALSE(d->object("big"));
    EXPECT_EQ(refusal.storedLength("big"), -1);
    EXPECT_EQ(refusal.storedLength("big.unreadable"), length);
    EXPECT_EQ(d->takeSetAsideKeys(), std::vector<std::string>{"big"});
    Defaults::removeSuite(d->suiteName());
}

TEST(Defaults, RegisteredDefaultsStayApartFromStoredValues) {
    auto d = freshSuite();
    d->registerDefaults({{"k", DefaultsValue(std::int64_t{5})}});
    EXPECT_EQ(d->integer("k"), 5);
    // storedObject skips the registered values, while integer falls back to them when the key has
    // no stored value.
    EXPECT_FALSE(d->storedObject("k"));
    d->set("k", std::int64_t{9});
    EXPECT_EQ(d->integer("k"), 9);
    d->remove("k");
    // Removing the stored 9 uncovers the registered 5 again; remove does not touch what was
    // registered.
    EXPECT_EQ(d->integer("k"), 5);
    EXPECT_TRUE(d->storedValues().empty());
}

TEST(Defaults, CompareAndSetAndObservers) {
    auto d = freshSuite();
    std::vector<std::string> seen;
    auto token = d->observe([&](const std::string& key) { seen.push_back(key); });
    // An empty expected value means the key must be absent, and an empty new value removes it. The
    // second call fails because the key now holds 1.
    EXPECT_TRUE(d->compareAndSet("k", std::nullopt, DefaultsValue(1)));
    EXPECT_FALSE(d->compareAndSet("k", std::nullopt, DefaultsValue(2)));
    EXPECT_TRUE(d->compareAndSet("k", DefaultsValue(1), std::nullopt));
    EXPECT_FALSE(d->object("k"));
    // Two notices for three calls: the set and the removal are told, the refused change is not.
    EXPECT_EQ(seen, (std::vector<std::string>{"k", "k"}));
    // Observation lasts as long as the token is held, so the later set adds nothing to the list.
    token.reset();
    d->set("k", 3);
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Defaults, RejectsUnsafeSuiteNames) {
    // Names that are empty or contain a path separator are refused with an exception before any
    // suite is handed out.
    EXPECT_THROW(Defaults::suite("../escape"), std::runtime_error);
    EXPECT_THROW(Defaults::suite(""), std::runtime_error);
    EXPECT_THROW(Defaults::suite("a/b"), std::runtime_error);
}

TEST(Defaults, UpdatesFromSeveralProcessesAreNotLost) {
    std::string name = "test.defaults." + makeUUIDString();
    constexpr int processes = 4, rounds = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child opens the suite itself after the fork, so no open store is shared with the
            // parent or its siblings.
            auto d = Defaults::suite(name);
            for (int i = 0; i < rounds; ++i) {
                d->update("counter", [](const std::optional<DefaultsValue>& v) {
                    // A missing counter, or one of another type, counts as 0, so whichever process
                    // comes first starts the count.
                    std::int64_t n = v && v->is<std::int64_t>() ? *v->get<std::int64_t>() : 0;
                    return DefaultsValue(n + 1);
                });
            }
            // _exit ends the child without running the exit handlers and static destructors
            // inherited from the parent, and keeps it from going on into the rest of the test run.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 4 processes with 40 rounds make 160. If reading and writing were not one step, two children
    // could both read 10 and both write 11, and the total would fall short.
    EXPECT_EQ(Defaults::suite(name)->integer("counter"), processes * rounds);
}

}  // namespace tarvello
