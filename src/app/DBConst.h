// The look shared by the custom controls: colours, texts and fonts. Each
// font is made on first use and kept for the life of the process.
#ifndef DBCONST_H
#define DBCONST_H

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/string.h>

class DBConst {
public:
    static const wxColour GreyText;
    static const wxColour DarkGreyText;
    static const wxColour MedGreyText;
    static const wxColour LightGreyText;
    static const wxColour GreyBackground;
    static const wxColour GreyTextBackground;
    static const wxColour GreyHover;
    static const wxColour GreySelected;
    static const wxColour GreyDivider;
    static const wxColour LightGreyBg;
    static const wxColour DarkGreyBg;
    static const wxColour FormInitValue;
    static const wxColour Blue;
    static const wxColour LightBlue;
    static const wxColour DarkBlue;

    static const wxString DashBook;   // "dash"
    static const wxString DashMedium; // "dash medium"
    static const wxString FontFace;   // "Arial"

    // Fonts (made on the main thread, after the toolkit started).
    static wxFont* RegisterFont();
    static wxFont* SmallFont();
    static wxFont* MediumFont();
    static wxFont* LargeFont();
    static wxFont* SmallBoldFont();
    static wxFont* MediumBoldFont();
    static wxFont* LargeBoldFont();
    static wxFont* BodyFont() { return SmallFont(); }
    static wxFont* TitleFont();
    static wxFont* MsgFont();
};

#endif
