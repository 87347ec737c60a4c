// Product names of the scanners: vendor and model, made unique by the device name.
#include "scan/ScannersWatcher.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vlpt::test {
namespace {

using TNames = std::vector<std::string>;

TEST(ScannersWatcherTest, ProductNamesAreVendorAndModelMadeUniqueByTheDeviceName)
{
    static const struct {
        std::vector<TScannerSource> Sources;
        TNames Names;
    } kCases[] = {
        {{}, {}},
        {{{"epson2:libusb:001:004", "Epson", "GT-S50"}}, {"Epson GT-S50"}},
        {{{"test:0", "Noname", "frontend-tester"}, {"test:1", "Noname", "frontend-tester"}},
         {"Noname frontend-tester (test:0)", "Noname frontend-tester (test:1)"}},
        // Only the shared name gets the device name.
        {{{"a:1", "Acme", "One"}, {"b:1", "Acme", "Two"}, {"a:2", "Acme", "One"}},
         {"Acme One (a:1)", "Acme Two", "Acme One (a:2)"}},
        // A missing vendor or model leaves no stray space; neither gives the device name.
        {{{"x:1", "", "Model"}, {"x:2", "Vendor", ""}, {"x:3", "", ""}}, {"Model", "Vendor", "x:3"}},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(TScannersWatcher::ProductNames(c.Sources), c.Names);
}

TEST(ScannersWatcherTest, ADeviceKeepsItsNameWhateverOrderSaneListsThemIn)
{
    std::vector<TScannerSource> sources = {
        {"test:0", "Noname", "frontend-tester"}, {"test:1", "Noname", "frontend-tester"}, {"hp:1", "HP", "Scanjet"}};
    const TNames first = TScannersWatcher::ProductNames(sources);
    std::reverse(sources.begin(), sources.end());
    TNames second = TScannersWatcher::ProductNames(sources);
    std::reverse(second.begin(), second.end());
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace vlpt::test
