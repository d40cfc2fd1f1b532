// Linux bodies of the text field stand-in (NativeTextField.h): a toolkit
// window that draws the text.
#include "macstandin/NativeTextField.h"

#include <wx/dcbuffer.h>
#include <wx/dcscreen.h>
#include <wx/settings.h>

namespace {

// Room the field leaves around its text, as the platform's does.
const int kTextInsetX = 2;
const int kBezel = 2;

class TextFieldWidget : public NativeViewWidget {
public:
    TextFieldWidget(wxWindow* parent, NativeTextField* field) : NativeViewWidget(parent, field)
    {
        // The auto-buffered paint DC in OnPaint requires this style. It also stops the toolkit
        // from erasing the window first, so OnPaint has to fill every pixel itself.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &TextFieldWidget::OnPaint, this);
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        // The widget can be without a field. The background is still cleared in that case, because
        // the buffer's contents would otherwise be undefined; only then does painting stop.
        auto* field = static_cast<NativeTextField*>(view());
        // Without a background the field shows what holds it.
        dc.SetBackground(wxBrush(field && field->drawsBackground()
                                     ? wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW)
                                     : GetParent()->GetBackgroundColour()));
        dc.Clear();
        if (!field)
            return;
        const int inset = field->isBezeled() ? kBezel : 0;
        if (field->isBezeled()) {
            dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_3DSHADOW)));
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.DrawRectangle(GetClientRect());
        }
        dc.SetFont(field->font().toolkitFont());
        dc.SetTextForeground(field->textColor());
        wxRect text = GetClientRect();
        // With a bezel the text starts 2 + 2 = 4 pixels in from each side and 2 from the top;
        // without one, 2 and 0. sizeToFit adds the same margins, so change both together or fitted
        // text gets clipped.
        text.Deflate(inset + kTextInsetX, inset);
        dc.DrawLabel(wxString::FromUTF8(field->stringValue()), text, wxALIGN_LEFT | wxALIGN_TOP);
    }
};

} // namespace

NativeFont NativeFont::fontWithName(const char* name, double pointSize)
{
    // The requested name is kept even when the fallback font below is used, so fontName() reports
    // what was asked for. A null name counts as empty.
    const wxString face = wxString::FromUTF8(name ? name : "");
    wxFont font(wxFontInfo(pointSize).FaceName(face));
    if (!font.IsOk())
        font = wxFont(wxFontInfo(pointSize));
    return NativeFont(face, pointSize, font);
}

NativeTextField::NativeTextField(const NativeRect& frame)
    : NativeView(frame),
      m_font(NativeFont::fontWithName("", wxNORMAL_FONT->GetFractionalPointSize())),
      m_textColor(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT))
{
}

void NativeTextField::setBezeled(bool bezeled)
{
    m_bezeled = bezeled;
    refresh();
}

void NativeTextField::setDrawsBackground(bool draws)
{
    m_drawsBackground = draws;
    refresh();
}

void NativeTextField::setStringValue(const char* utf8Value)
{
    m_value = utf8Value ? utf8Value : "";
    refresh();
}

void NativeTextField::setFont(const NativeFont& font)
{
    m_font = font;
    refresh();
}

// Measures the text on the screen, line breaks included, and adds the margins OnPaint leaves. A
// text of 50 x 16 gives a frame of 58 x 20 with a bezel and 54 x 16 without.
void NativeTextField::sizeToFit()
{
    wxScreenDC dc;
    dc.SetFont(m_font.toolkitFont());
    wxCoord width = 0, height = 0;
    dc.GetMultiLineTextExtent(wxString::FromUTF8(m_value), &width, &height);
    const int inset = m_bezeled ? kBezel : 0;
    NativeRect fitted = frame();
    fitted.size = NativeSize{double(width + 2 * (inset + kTextInsetX)), double(height + 2 * inset)};
    setFrame(fitted);
}

NativeViewWidget* NativeTextField::createWidget(wxWindow* parent)
{
    return new TextFieldWidget(parent, this);
}
