/*
 * Builds small controls in two ways. BitmapButton and TextButton paint themselves and turn a mouse
 * release into a wxEVT_BUTTON through SendClick; the others hand a bitmap drawn ahead of time to a
 * native wxBitmapButton or wxStaticBitmap. ToggleButton combines both, feeding pre-rendered
 * pictures to BitmapButton and consuming its click. Setters that alter what the best size depends
 * on drop the cached value, but the control keeps its size until its owner lays it out again.
 */
#include "app/CustomControls.h"

#include "app/DBConst.h"
#include "settings/AppIdentity.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/generic/stattextg.h>
#include <wx/sizer.h>

namespace {

const wxSize kWideButton(320, 46);
const wxSize kBlankButton(120, 32);

// A bitmap of the size, filled with the colour.
wxBitmap Filled(const wxSize& size, const wxColour& colour)
{
    wxBitmap bitmap(size.x, size.y, 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(colour));
    dc.Clear();
    // The bitmap has to leave this DC before it is returned: it can be selected into only one DC
    // at a time, and the Render functions select it into their own next.
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// Handlers run before this returns, and as a command event the click climbs to the parents until
// one handles it. Callers send it last, after their own state is up to date.
void SendClick(wxWindow* window)
{
    wxCommandEvent click(wxEVT_BUTTON, window->GetId());
    click.SetEventObject(window);
    window->ProcessWindowEvent(click);
}

}  // namespace

static wxBitmap BlankButtonBitmap()
{
    wxString path = AppIdentity::GetResourcesPath() + "/Graphics/blank_button.png";
    wxBitmap bitmap;
    // The existence check avoids the toolkit's error message for a missing picture; a file that is
    // there but cannot be decoded also ends in the plain fill.
    if (wxFileName::FileExists(path) && bitmap.LoadFile(path, wxBITMAP_TYPE_PNG) && bitmap.IsOk())
        return bitmap;
    return Filled(kBlankButton, DBConst::GreyBackground);
}

// ---------------------------------------------------------------- BitmapButton

BitmapButton::BitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos,
                           const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_bitmap(bitmap)
{
    Init(size);
}

BitmapButton::BitmapButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_bitmap(BlankButtonBitmap()), m_text(label)
{
    Init(size);
}

// Runs from the constructor bodies, once m_bitmap and m_text are set, because SetInitialSize asks
// DoGetBestSize for each dimension left at its default.
void BitmapButton::Init(const wxSize& size)
{
    // wxAutoBufferedPaintDC requires this style. The toolkit then erases nothing itself, so
    // OnPaint must cover the whole client area.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetCursor(wxCursor(wxCURSOR_HAND));
    Bind(wxEVT_PAINT, &BitmapButton::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &BitmapButton::OnLeftDown, this);
    Bind(wxEVT_LEFT_UP, &BitmapButton::OnLeftUp, this);
    Bind(wxEVT_ENTER_WINDOW, &BitmapButton::OnEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &BitmapButton::OnLeave, this);
    SetInitialSize(size);
}

void BitmapButton::SetBitmapLabel(const wxBitmap& bitmap)
{
    m_bitmap = bitmap;
    InvalidateBestSize();
    Refresh();
}

wxSize BitmapButton::DoGetBestSize() const
{
    wxSize best = m_bitmap.IsOk() ? m_bitmap.GetSize() : kBlankButton;
    if (!m_text.empty()) {
        // A label longer than the blank picture widens the button.
        wxSize text = GetTextExtent(m_text) + wxSize(20, 0);
        // Only the width can grow, with 10 pixels to spare on either side: over a 120 × 32
        // picture, a label 110 wide gives 130 × 32, while one 90 wide needs 110 and leaves 120.
        best.IncTo(wxSize(text.x, 0));
    }
    return best;
}

void BitmapButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    // The parent's colour fills whatever the centred bitmap leaves uncovered, so the button blends
    // in when it is larger than its picture.
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    if (m_bitmap.IsOk())
        dc.DrawBitmap(m_bitmap, (size.x - m_bitmap.GetWidth()) / 2, (size.y - m_bitmap.GetHeight()) / 2, true);
    if (!m_text.empty()) {
        dc.SetFont(*DBConst::SmallFont());
        wxSize text = dc.GetTextExtent(m_text);
        int x = (size.x - text.x) / 2, y = (size.y - text.y) / 2;
        // The white copy goes one pixel lower and is drawn first; the dark text then covers all
        // but its lower edge, which looks engraved.
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText(m_text, x, y + 1);
        dc.SetTextForeground(DBConst::DarkGreyText);
        dc.DrawText(m_text, x, y);
    }
    // Pressed wins over hovered, as both are normally set during a click. The overlay comes after
    // the picture and text so that it dims them too.
    if (m_pressed) {
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(100, 100, 100, 127)));
        dc.DrawRectangle(0, 0, size.x, size.y);
    } else if (m_hover) {
        dc.SetPen(wxPen(wxColour(70, 70, 70)));
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawRectangle(0, 0, size.x, size.y);
    }
}

void BitmapButton::OnLeftDown(wxMouseEvent& event)
{
    m_pressed = true;
    Refresh();
    // Skipping lets the toolkit's default handling of a press, such as taking the focus, go on.
    event.Skip();
}

// A click needs both the press and the release on the button. The flag is cleared and a repaint
// requested before SendClick, so the handlers already see the button released.
void BitmapButton::OnLeftUp(wxMouseEvent& event)
{
    bool wasPressed = m_pressed;
    m_pressed = false;
    Refresh();
    if (wasPressed && wxRect(GetClientSize()).Contains(event.GetPosition()))
        SendClick(this);
}

void BitmapButton::OnEnter(wxMouseEvent&)
{
    m_hover = true;
    Refresh();
}

void BitmapButton::OnLeave(wxMouseEvent&)
{
    m_hover = false;
    // Leaving cancels the press: dragging out and back in with the button held, then releasing,
    // sends no click.
    m_pressed = false;
    Refresh();
}

// ---------------------------------------------------------------- ToggleButton

ToggleButton::ToggleButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size)
    : BitmapButton(parent, id, Render(label, DBConst::GreyBackground), pos, size),
      m_offBitmap(GetBitmap()),
      m_onBitmap(Render(label, DBConst::GreySelected))
{
    // The click that SendClick raises reaches this window before its parents, and OnClick does not
    // skip it, so they never see it. GetId() gives the real id even when wxID_ANY was passed. The
    // off picture is taken from the base, which is built before the members.
    Bind(wxEVT_BUTTON, &ToggleButton::OnClick, this, GetId());
}

// Static because the constructor calls it for the base's argument, before any member exists.
wxBitmap ToggleButton::Render(const wxString& label, const wxColour& background)
{
    wxBitmap bitmap = Filled(kWideButton, background);
    wxMemoryDC dc(bitmap);
    dc.SetPen(wxPen(DBConst::GreyDivider));
    // The divider takes the bottom row, y = 45 of 46.
    dc.DrawLine(0, kWideButton.y - 1, kWideButton.x, kWideButton.y - 1);
    dc.SetFont(*DBConst::LargeBoldFont());
    dc.SetTextForeground(DBConst::GreyText);
    dc.DrawLabel(label, wxRect(kWideButton), wxALIGN_CENTRE);
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// Can also be called from code, and sends no event then either; whoever needs the state reads
// GetValue.
void ToggleButton::Toggle()
{
    m_on = !m_on;
    SetBitmapLabel(m_on ? m_onBitmap : m_offBitmap);
}

void ToggleButton::OnClick(wxCommandEvent&)
{
    Toggle();  // handled here: the click goes no further
}

// ---------------------------------------------------------------- LabelButton

LabelButton::LabelButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxColour& background,
                         const wxColour& textColour)
    : wxBitmapButton(parent, id, Render(label, background, textColour), wxDefaultPosition, wxDefaultSize,
                     wxBORDER_NONE | wxBU_EXACTFIT)
{
    // All three pictures share one label and font, hence one size, so the button does not jump
    // when its state changes.
    SetBitmapCurrent(Render(label, background, DBConst::LightBlue));
    SetBitmapPressed(Render(label, background, DBConst::DarkBlue));
    SetMargins(0, 0);
    SetBackgroundColour(background);
}

// The label is measured with a DC of its own first, because the bitmap's size must be known before
// it can be created. A label of 60 × 14 gives a 70 × 24 bitmap, with 5 pixels around the text.
wxBitmap LabelButton::Render(const wxString& label, const wxColour& background, const wxColour& textColour)
{
    wxSize text;
    {
        wxMemoryDC measure;
        measure.SetFont(*DBConst::SmallBoldFont());
        text = measure.GetTextExtent(label);
    }
    wxBitmap bitmap = Filled(text + wxSize(10, 10), background);
    wxMemoryDC dc(bitmap);
    dc.SetFont(*DBConst::SmallBoldFont());
    dc.SetTextForeground(textColour);
    dc.DrawText(label, 5, 5);
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// ---------------------------------------------------------------- PanelButton

PanelButton::PanelButton(wxWindow* parent, wxWindowID id, const wxString& label)
    : wxBitmapButton(parent, id, Render(label, DBConst::GreyBackground), wxDefaultPosition, wxDefaultSize,
                     wxBORDER_NONE | wxBU_EXACTFIT)
{
    // Here the states differ in the background, not in the text colour as in LabelButton.
    SetBitmapCurrent(Render(label, DBConst::GreyHover));
    SetBitmapPressed(Render(label, DBConst::GreySelected));
    SetMargins(0, 0);
}

// The size is fixed whatever the label, so a text wider than 320 pixels is cut at the bitmap's
// edges.
wxBitmap PanelButton::Render(const wxString& label, const wxColour& background)
{
    wxBitmap bitmap = Filled(kWideButton, background);
    wxMemoryDC dc(bitmap);
    dc.SetFont(*DBConst::MediumBoldFont());
    dc.SetPen(wxPen(DBConst::GreyText));
    dc.SetTextForeground(DBConst::GreyText);
    dc.DrawLabel(label, wxRect(kWideButton), wxALIGN_CENTRE);
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// ---------------------------------------------------------------- TextPanel

TextPanel::TextPanel(wxWindow* parent, wxWindowID id, const wxString& left, const wxString& right)
    : wxStaticBitmap(parent, id, Render(left, right)), m_left(left), m_right(right)
{
}

// The control shows only pixels, so a new text means a new picture; the strings are kept just for
// the getters.
void TextPanel::SetLabels(const wxString& left, const wxString& right)
{
    m_left = left;
    m_right = right;
    SetBitmap(Render(left, right));
    Refresh();
}

wxBitmap TextPanel::Render(const wxString& left, const wxString& right)
{
    const wxSize size(320, 40);
    wxBitmap bitmap = Filled(size, DBConst::LightGreyBg);
    wxMemoryDC dc(bitmap);
    dc.SetFont(*DBConst::SmallFont());
    dc.SetTextForeground(DBConst::DarkGreyText);
    wxSize leftSize = dc.GetTextExtent(left), rightSize = dc.GetTextExtent(right);
    dc.DrawText(left, 15, (size.y - leftSize.y) / 2);
    // Mirrors the left margin of 15: a right text 100 wide starts at x = 205 and ends at 305. The
    // two texts stay apart only while their widths add up to 290 or less.
    dc.DrawText(right, 305 - rightSize.x, (size.y - rightSize.y) / 2);
    dc.SetPen(wxPen(DBConst::GreyTextBackground));
    dc.DrawLine(0, 39, size.x, 39);
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// ---------------------------------------------------------------- CloseButton

CloseButton::CloseButton(wxWindow* parent, wxWindowID id)
    : wxBitmapButton(parent, id, Filled(wxSize(16, 16), parent->GetBackgroundColour()), wxDefaultPosition,
                     wxDefaultSize, wxBORDER_NONE | wxBU_EXACTFIT)
{
    SetMargins(0, 0);
}

// ---------------------------------------------------------------- TextButton

TextButton::TextButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxColour& background,
                       const wxColour& textColour, const wxFont& font, const wxPoint& pos, const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_background(background), m_textColour(textColour)
{
    SetLabel(label);
    SetFont(font);
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // Measured once, after SetFont, since the extent depends on the font. The best size and the
    // vertical centring both rely on it, so changing the label or font later calls for a new
    // measurement.
    m_labelSize = GetTextExtent(label);
    Bind(wxEVT_PAINT, &TextButton::OnPaint, this);
    Bind(wxEVT_LEFT_UP, &TextButton::OnLeftUp, this);
    SetInitialSize(size);
}

// Moves the label right and widens the best size by the same amount.
void TextButton::SetIndent(int indent)
{
    m_indent = indent;
    InvalidateBestSize();
    Refresh();
}

wxSize TextButton::DoGetBestSize() const { return m_labelSize + wxSize(m_indent, 0); }

// Reads m_background at each call, which lets SelectableTextButton change the fill by swapping
// that member.
void TextButton::Draw(wxDC& dc)
{
    const wxSize size = GetClientSize();
    dc.SetBackground(wxBrush(m_background));
    dc.Clear();
    dc.SetFont(GetFont());
    dc.SetTextForeground(m_textColour);
    dc.DrawText(GetLabel(), m_indent, (size.y - m_labelSize.y) / 2);
}

void TextButton::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    // Virtual, so the one paint handler bound in the constructor serves derived classes as well.
    Draw(dc);
}

// Unlike BitmapButton, no press is tracked: the release alone sends the click.
void TextButton::OnLeftUp(wxMouseEvent&) { SendClick(this); }

// ---------------------------------------------------------------- SelectableTextButton

SelectableTextButton::SelectableTextButton(wxWindow* parent, wxWindowID id, const wxString& label,
                                           const wxBitmap& bitmap, const wxColour& selectedColour,
                                           const wxColour& background, const wxColour& textColour, const wxFont& font,
                                           const wxPoint& pos, const wxSize& size)
    : TextButton(parent, id, label, background, textColour, font, pos, size),
      m_bitmap(bitmap),
      m_selectedColour(selectedColour)
{
    // The base sized the button before the bitmap was known.
    InvalidateBestSize();
    // In this constructor's body the virtual DoGetBestSize already resolves to this class's
    // version, which it did not while the base was being built.
    SetInitialSize(size);
}

// A repaint is enough, because the best size reserves room for the bitmap whether selected or not.
void SelectableTextButton::SetSelected(bool selected)
{
    m_selected = selected;
    Refresh();
}

wxSize SelectableTextButton::DoGetBestSize() const
{
    wxSize best = TextButton::DoGetBestSize();
    if (m_bitmap.IsOk()) {
        // The 4 pixels separate label and bitmap: a label of 80 × 16 without indent and a 24 × 24
        // bitmap give 108 × 24.
        best.x += m_bitmap.GetWidth() + 4;
        best.IncTo(wxSize(0, m_bitmap.GetHeight()));
    }
    return best;
}

void SelectableTextButton::Draw(wxDC& dc)
{
    if (!m_selected) {
        TextButton::Draw(dc);
        return;
    }
    // The base fills with m_background, so the selected colour stands in for it during that one
    // call. It must be put back, or the button would stay in that colour once deselected.
    wxColour normal = m_background;
    m_background = m_selectedColour;
    TextButton::Draw(dc);
    m_background = normal;
    // Drawn after the base's Draw, which clears the whole area first.
    if (m_bitmap.IsOk()) {
        const wxSize size = GetClientSize();
        dc.DrawBitmap(m_bitmap, size.x - m_bitmap.GetWidth(), (size.y - m_bitmap.GetHeight()) / 2, true);
    }
}

// ---------------------------------------------------------------- NetworkErrorScreen

NetworkErrorScreen::NetworkErrorScreen(wxWindow* parent, wxWindowID firstButtonId, wxWindowID secondButtonId)
    : wxPanel(parent, wxID_ANY)
{
    SetBackgroundColour(DBConst::DarkGreyBg);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    for (const char* text : {"Unable to connect.", "Please check your connection\nand try again."}) {
        // Drawn by the toolkit itself, so that it is measured in its font.
        wxGenericStaticText* line = new wxGenericStaticText(this, wxID_ANY, wxGetTranslation(text),
                                                            wxDefaultPosition, wxDefaultSize,
                                                            wxALIGN_CENTRE_HORIZONTAL);
        line->SetFont(*DBConst::MsgFont());
        line->SetForegroundColour(DBConst::LightGreyText);
        // Measures the text again, now that the font has changed; the size from construction
        // belonged to the default font.
        line->SetInitialSize();
        sizer->Add(line, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, 10);
    }
    // The buttons' pictures from the resources; without them, labelled
    // blank buttons.
    struct {
        wxWindowID id;
        const char* picture;
        const char* label;
        int gap;
    } buttons[] = {{firstButtonId, "try_again_button.png", "Try again", 20},
                   {secondButtonId, "cancel_button.png", "Cancel", 45}};
    // The gap is the space above each button: 20 pixels before the first, 45 before the second.
    // The panel owns the buttons as their parent and destroys them with itself.
    for (const auto& b : buttons) {
        wxString path = AppIdentity::GetResourcesPath() + "/Graphics/" + b.picture;
        wxBitmap picture;
        BitmapButton* button = nullptr;
        if (wxFileName::FileExists(path) && picture.LoadFile(path, wxBITMAP_TYPE_PNG) && picture.IsOk())
            button = new BitmapButton(this, b.id, picture);
        else
            button = new BitmapButton(this, b.id, wxGetTranslation(b.label));
        sizer->Add(button, 0, wxALIGN_CENTRE_HORIZONTAL | wxTOP, b.gap);
    }
    // Hands the sizer to the panel, which deletes it later, and makes the fitted size the panel's
    // minimum.
    SetSizerAndFit(sizer);
}

// ---------------------------------------------------------------- gray text panel

wxPanel* createGrayTextPanel(wxWindow* parent, const wxString& text, wxStaticText** textControl)
{
    wxPanel* panel = new wxPanel(parent, wxID_ANY);
    panel->SetBackgroundColour(DBConst::GreyTextBackground);
    panel->SetMinSize(wxSize(320, 130));
    wxStaticText* label = new wxStaticText(panel, wxID_ANY, text);
    label->SetFont(*DBConst::SmallFont());
    label->SetForegroundColour(DBConst::LightGreyText);
    // Must follow SetFont, since the line breaks depend on the font's widths. The breaks go into
    // the label itself, so a text set later through the control has to be wrapped again.
    label->Wrap(320);
    wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(label, 0, wxALL, 0);
    panel->SetSizer(sizer);
    // The control belongs to the panel, so the pointer handed out is valid only as long as the
    // panel lives. Null means the caller does not want it.
    if (textControl)
        *textControl = label;
    return panel;
}

wxPanel* createGrayTextPanel(wxWindow* parent, const wxString& text)
{
    return createGrayTextPanel(parent, text, nullptr);
}
