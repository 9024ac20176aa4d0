#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/Defaults/Defaults.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello::testing {

// The standard settings of this test alone, which the programs it starts read
// too: every test program shares the standard ones, and some follow changes.
class PrivateStandardSettings {
public:
    PrivateStandardSettings() : settings_("XDG_CONFIG_HOME", (dir_ / "config").string()), defaults_(Defaults::standard()) {
        // A first value creates the store, which shows where it lies.
        defaults_->set("tests.privateSettings", true);
        EXPECT_TRUE(Defaults::storageDirectory().string().starts_with(dir_.path().string()) &&
                    std::filesystem::exists(Defaults::storageDirectory() / "de.morvane.Tarvello.sqlite"))
            << "the standard settings were already open elsewhere";
    }
    Defaults& operator*() const { return *defaults_; }
    Defaults* operator->() const { return defaults_.get(); }

private:
    TempDir dir_;
    ScopedEnvironment settings_;
    std::shared_ptr<Defaults> defaults_;
};

}  // namespace tarvello::testing
