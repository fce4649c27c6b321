// Points the settings at a file in a private folder for the whole test binary.
#pragma once

#include "platform/AppConfig.h"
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

} // namespace orvo::test
