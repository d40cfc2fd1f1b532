/*
 * Defines the palette, the face names and the fonts that controls draw with. The colours and
 * strings are built during static initialisation, while each font function calls Make once, on its
 * first call, and returns the same pointer from then on. Callers share that one object: they must
 * not delete it, and a change made through the pointer shows wherever the font is used.
 */
#include "app/DBConst.h"

const wxColour DBConst::GreyText(64, 64, 64, 255);
const wxColour DBConst::DarkGreyText(12, 12, 12, 255);
const wxColour DBConst::MedGreyText(102, 102, 102, 255);
const wxColour DBConst::LightGreyText(121, 121, 121, 255);
const wxColour DBConst::GreyBackground(216, 216, 216, 255);
const wxColour DBConst::GreyTextBackground(210, 210, 210, 255);
const wxColour DBConst::GreyHover(224, 224, 224, 255);
const wxColour DBConst::GreySelected(200, 200, 200, 255);
const wxColour DBConst::GreyDivider(76, 76, 76, 255);
// Pure white and fully opaque, so lighter than GreyBackground at 216.
const wxColour DBConst::LightGreyBg(255, 255, 255, 255);
const wxColour DBConst::DarkGreyBg(76, 76, 76, 255);
const wxColour DBConst::FormInitValue(128, 128, 128, 255);
const wxColour DBConst::Blue(0, 227, 253, 255);
const wxColour DBConst::LightBlue(80, 227, 255, 255);
const wxColour DBConst::DarkBlue(0, 189, 210, 255);

const wxString DBConst::DashBook("dash");
const wxString DBConst::DashMedium("dash medium");
const wxString DBConst::FontFace("Arial");

namespace {

// Carries no weight flag, which leaves the font at normal weight.
const int kAntialiased = wxFONTFLAG_ANTIALIASED;
const int kLight = wxFONTFLAG_ANTIALIASED | wxFONTFLAG_LIGHT;
const int kBold = wxFONTFLAG_ANTIALIASED | wxFONTFLAG_BOLD;

// Kept until the process ends (still reachable, never destroyed after the
// toolkit has shut down).
wxFont* Make(int size, wxFontFamily family, int flags, const wxString& face)
{
    return wxFont::New(size, family, flags, face);
}

}  // namespace

wxFont* DBConst::RegisterFont()
{
    // FontFace is read on the first call, so that call must come after the static strings above
    // are built.
    static wxFont* font = Make(13, wxFONTFAMILY_DEFAULT, kAntialiased, FontFace);
    return font;
}

wxFont* DBConst::SmallFont()
{
    // The same settings as RegisterFont but a separate object, so changing one leaves the other
    // alone. BodyFont hands out this one.
    static wxFont* font = Make(13, wxFONTFAMILY_DEFAULT, kAntialiased, FontFace);
    return font;
}

wxFont* DBConst::MediumFont()
{
    static wxFont* font = Make(14, wxFONTFAMILY_DEFAULT, kLight, FontFace);
    return font;
}

wxFont* DBConst::LargeFont()
{
    // Already bold, with the same settings as LargeBoldFont.
    static wxFont* font = Make(16, wxFONTFAMILY_DEFAULT, kBold, FontFace);
    return font;
}

wxFont* DBConst::SmallBoldFont()
{
    static wxFont* font = Make(13, wxFONTFAMILY_DEFAULT, kBold, FontFace);
    return font;
}

wxFont* DBConst::MediumBoldFont()
{
    static wxFont* font = Make(14, wxFONTFAMILY_DEFAULT, kBold, FontFace);
    return font;
}

wxFont* DBConst::LargeBoldFont()
{
    static wxFont* font = Make(16, wxFONTFAMILY_DEFAULT, kBold, FontFace);
    return font;
}

wxFont* DBConst::TitleFont()
{
    // The family guides the choice of a substitute where the DashMedium face is not installed.
    static wxFont* font = Make(10, wxFONTFAMILY_SWISS, kAntialiased, DashMedium);
    return font;
}

wxFont* DBConst::MsgFont()
{
    static wxFont* font = Make(13, wxFONTFAMILY_DEFAULT, kBold, FontFace);
    return font;
}
