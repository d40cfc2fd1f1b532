// Owner-drawn buttons, text panels and the network-error screen in the
// look of app/DBConst.h. No flow of the program builds them; they are
// children of whatever window creates them.
#ifndef CUSTOMCONTROLS_H
#define CUSTOMCONTROLS_H

#include <wx/bmpbuttn.h>
#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

// A bitmap drawn centred, with a translucent overlay while pressed and a
// frame while hovered; a release of the left button over it sends
// wxEVT_BUTTON with its id.
class BitmapButton : public wxControl {
public:
    BitmapButton(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize);
    // The label drawn over the blank button bitmap (Graphics/blank_button.png
    // of the resources; a plain 120 × 32 button when it cannot be loaded).
    BitmapButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize);

    void SetBitmapLabel(const wxBitmap& bitmap);
    const wxBitmap& GetBitmap() const { return m_bitmap; }
    bool IsHovered() const { return m_hover; }
    bool IsPressed() const { return m_pressed; }
    bool AcceptsFocusFromKeyboard() const override { return true; }

protected:
    wxSize DoGetBestSize() const override;

private:
    void Init(const wxSize& size);
    void OnPaint(wxPaintEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnEnter(wxMouseEvent& event);
    void OnLeave(wxMouseEvent& event);

    wxBitmap m_bitmap;
    wxString m_text;
    bool m_hover = false;
    bool m_pressed = false;
};

// A 320 × 46 button that flips between two pre-drawn states on every click
// (the click goes no further).
class ToggleButton : public BitmapButton {
public:
    ToggleButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize);
    void Toggle();
    bool GetValue() const { return m_on; }

private:
    static wxBitmap Render(const wxString& label, const wxColour& background);
    void OnClick(wxCommandEvent& event);

    wxBitmap m_offBitmap;
    wxBitmap m_onBitmap;
    bool m_on = false;
};

// A native bitmap button showing its label: the text colour normally,
// LightBlue while hovered, DarkBlue while pressed.
class LabelButton : public wxBitmapButton {
public:
    LabelButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxColour& background,
                const wxColour& textColour);
    static wxBitmap Render(const wxString& label, const wxColour& background, const wxColour& textColour);
};

// A 320 × 46 native bitmap button with the label in MediumBoldFont.
class PanelButton : public wxBitmapButton {
public:
    PanelButton(wxWindow* parent, wxWindowID id, const wxString& label);
    static wxBitmap Render(const wxString& label, const wxColour& background);
};

// A 320 × 40 line: the left text, the right text right-aligned to x = 305,
// and a divider at the bottom.
class TextPanel : public wxStaticBitmap {
public:
    TextPanel(wxWindow* parent, wxWindowID id, const wxString& left, const wxString& right);
    void SetLabels(const wxString& left, const wxString& right);
    const wxString& GetLeft() const { return m_left; }
    const wxString& GetRight() const { return m_right; }
    static wxBitmap Render(const wxString& left, const wxString& right);

private:
    wxString m_left;
    wxString m_right;
};

// A borderless native button without a picture of its own.
class CloseButton : public wxBitmapButton {
public:
    CloseButton(wxWindow* parent, wxWindowID id);
};

// A label on a plain background; a release of the left button sends
// wxEVT_BUTTON with its id.
class TextButton : public wxControl {
public:
    TextButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxColour& background,
               const wxColour& textColour, const wxFont& font, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize);
    void SetIndent(int indent);
    int GetIndent() const { return m_indent; }

protected:
    wxSize DoGetBestSize() const override;
    virtual void Draw(wxDC& dc);
    wxColour m_background;
    wxColour m_textColour;

private:
    void OnPaint(wxPaintEvent& event);
    void OnLeftUp(wxMouseEvent& event);

    wxSize m_labelSize;
    int m_indent = 0;
};

// A text button that can be selected: then it paints in the selected
// colour with its bitmap at the right.
class SelectableTextButton : public TextButton {
public:
    SelectableTextButton(wxWindow* parent, wxWindowID id, const wxString& label, const wxBitmap& bitmap,
                         const wxColour& selectedColour, const wxColour& background, const wxColour& textColour,
                         const wxFont& font, const wxPoint& pos = wxDefaultPosition,
                         const wxSize& size = wxDefaultSize);
    void SetSelected(bool selected);
    bool GetSelected() const { return m_selected; }

protected:
    void Draw(wxDC& dc) override;
    // Room for the label and the bitmap beside it.
    wxSize DoGetBestSize() const override;

private:
    wxBitmap m_bitmap;
    wxColour m_selectedColour;
    bool m_selected = false;
};

// "Unable to connect." with a hint and two buttons (ids given), on the
// dark background.
class NetworkErrorScreen : public wxPanel {
public:
    NetworkErrorScreen(wxWindow* parent, wxWindowID firstButtonId, wxWindowID secondButtonId);
};

// A panel of at least 320 × 130 in GreyTextBackground with the text in
// SmallFont and LightGreyText, wrapped at 320 pixels; the second form also
// hands out the text control.
wxPanel* createGrayTextPanel(wxWindow* parent, const wxString& text);
wxPanel* createGrayTextPanel(wxWindow* parent, const wxString& text, wxStaticText** textControl);

#endif
