// Font names from fontconfig.
#include "messaging/FontList.h"

#include "shell/Owned.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <set>
#include <strings.h>

namespace vlpt {

namespace {

// Lists installed font families by asking fontconfig for them, gathering the names in a set that
// drops repeats, and sorting a copy with this comparison. Names that differ only in case, such as
// "Arial" and "arial", fall back to byte order, so both are kept and their order is fixed.
bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    const int order = ::strcasecmp(a.c_str(), b.c_str());
    return order != 0 ? order < 0 : a < b;
}

} // namespace

std::set<std::string> InstalledFontFamilies()
{
    // A configuration of our own, loaded afresh: fonts installed since start-up are listed, and
    // nothing is left behind in fontconfig's process-wide state.
    TOwned<FcConfig, FcConfigDestroy> config(FcInitLoadConfigAndFonts());
    if (!config)
        return {};
    // An empty pattern matches every font; the object set limits the results to the family
    // property.
    TOwned<FcPattern, FcPatternDestroy> pattern(FcPatternCreate());
    TOwned<FcObjectSet, FcObjectSetDestroy> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects)
        return {};
    TOwned<FcFontSet, FcFontSetDestroy> fonts(FcFontList(config.get(), pattern.get(), objects.get()));
    if (!fonts)
        return {};

    std::set<std::string> families;
    for (int index = 0; index < fonts->nfont; ++index) {
        FcChar8* family = nullptr;
        // The string belongs to the font set, so the insert copies it before `fonts` is released.
        if (FcPatternGetString(fonts->fonts[index], FC_FAMILY, 0, &family) == FcResultMatch && family)
            families.insert(reinterpret_cast<const char*>(family));
    }
    return families;
}

std::vector<std::string> InstalledFontNames()
{
    const std::set<std::string> families = InstalledFontFamilies();
    std::vector<std::string> names(families.begin(), families.end());
    std::sort(names.begin(), names.end(), LessIgnoringCase);
    return names;
}

} // namespace vlpt
