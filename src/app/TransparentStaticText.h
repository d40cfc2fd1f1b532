// Two static texts that window resources create by class name
// ("CTransparentStaticText", "wxStaticTextNonblocking"): both hand every
// mouse event on to their parent, so a click on the text acts as a click on
// what lies behind it. CTransparentStaticText draws its label itself on a
// transparent background, centred, wrapped to its width.
//
// Both derive from the toolkit's generic static text (a wxStaticText that
// draws itself on every port) so that their painting is theirs on GTK too.
#ifndef TRANSPARENTSTATICTEXT_H
#define TRANSPARENTSTATICTEXT_H

#include <wx/generic/stattextg.h>
#include <wx/xrc/xmlres.h>

class CTransparentStaticText : public wxGenericStaticText {
public:
    CTransparentStaticText() = default;
    // Adds wxTRANSPARENT_WINDOW | wxALIGN_CENTRE_HORIZONTAL |
    // wxALIGN_CENTRE_VERTICAL to the style; takes `background` when valid,
    // else the parent's background, and the parent's foreground colour.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxStaticTextNameStr,
                const wxColour& background = wxNullColour, int flag = 0);

    void SetTextColor(const wxColour& colour);
    void SetText(const wxString& text);
    const wxColour& GetTextColor() const { return m_textColour; }
    int GetFlag() const { return m_flag; }
    bool HasTransparentBackground() override { return true; }

private:
    void OnPaint(wxPaintEvent& event);
    void OnMouse(wxMouseEvent& event);

    wxColour m_textColour;
    int m_flag = 0;

    wxDECLARE_DYNAMIC_CLASS(CTransparentStaticText);
};

class wxStaticTextNonblocking : public wxGenericStaticText {
public:
    wxStaticTextNonblocking() = default;
    // Adds wxTRANSPARENT_WINDOW | wxST_NO_AUTORESIZE to the style.
    bool Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxStaticTextNameStr);

private:
    void OnMouse(wxMouseEvent& event);

    wxDECLARE_DYNAMIC_CLASS(wxStaticTextNonblocking);
};

// Creates both classes from window resources: <object class="CTransparentStaticText">
// with label, style, position, size, bg and fg, and
// <object class="wxStaticTextNonblocking"> with label, style, position and size.
class CustomStaticTextXmlHandler : public wxXmlResourceHandler {
public:
    CustomStaticTextXmlHandler();
    wxObject* DoCreateResource() override;
    bool CanHandle(wxXmlNode* node) override;
};

// Registers the handler with the toolkit's resource loader (once).
void RegisterCustomControlsXmlHandlers();

#endif
