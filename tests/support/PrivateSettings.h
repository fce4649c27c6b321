// Points the settings at a file in a private folder for the whole test binary.
#pragma once

#include "platform/SettingsStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace orvo::test
{

class PrivateSettings : public ::testing::Environment
{
public:
    void SetUp() override { SettingsStore::shared().useFile((folder_ / "settings.ini").string()); }

private:
    TempDir folder_;
};

// A test whose settings start empty, in a file of its own (settings.conf in dir_), with no
// registered defaults.
class FreshSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SettingsStore::shared().useFile((dir_ / "settings.conf").string());
        SettingsStore::shared().clearRegisteredDefaults();
    }
    void TearDown() override { SettingsStore::shared().clearRegisteredDefaults(); }

    TempDir dir_;
};

} // namespace orvo::test
