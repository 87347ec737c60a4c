// Font names from fontconfig.
#include "messaging/FontList.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <set>
#include <strings.h>

namespace vlpt {

namespace {

struct TConfigFree {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct TPatternFree {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct TObjectSetFree {
    void operator()(FcObjectSet* set) const { FcObjectSetDestroy(set); }
};
struct TFontSetFree {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

bool LessIgnoringCase(const std::string& a, const std::string& b)
{
    const int order = ::strcasecmp(a.c_str(), b.c_str());
    return order != 0 ? order < 0 : a < b;
}

} // namespace

std::vector<std::string> InstalledFontNames()
{
    // A configuration of our own, loaded afresh: fonts installed since start-up are listed, and
    // nothing is left behind in fontconfig's process-wide state.
    std::unique_ptr<FcConfig, TConfigFree> config(FcInitLoadConfigAndFonts());
    if (!config)
        return {};
    std::unique_ptr<FcPattern, TPatternFree> pattern(FcPatternCreate());
    std::unique_ptr<FcObjectSet, TObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects)
        return {};
    std::unique_ptr<FcFontSet, TFontSetFree> fonts(FcFontList(config.get(), pattern.get(), objects.get()));
    if (!fonts)
        return {};

    std::set<std::string> families;
    for (int index = 0; index < fonts->nfont; ++index) {
        FcChar8* family = nullptr;
        if (FcPatternGetString(fonts->fonts[index], FC_FAMILY, 0, &family) == FcResultMatch && family)
            families.insert(reinterpret_cast<const char*>(family));
    }
    std::vector<std::string> names(families.begin(), families.end());
    std::sort(names.begin(), names.end(), LessIgnoringCase);
    return names;
}

} // namespace vlpt
