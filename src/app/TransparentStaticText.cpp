/*
 * Implements two static texts that forward mouse events to their parent, and the resource handler
 * that creates them. Both bind one shared list of event types to PassToParent, which queues a copy
 * for the parent. CTransparentStaticText also replaces the base class's painting, while
 * wxStaticTextNonblocking keeps it. RegisterCustomControlsXmlHandlers has to run before a resource
 * naming either class is loaded.
 */
#include "app/TransparentStaticText.h"

#include <wx/dcclient.h>

namespace {

// Both Create methods bind this list; a mouse event type left out of it is not forwarded.
const wxEventTypeTag<wxMouseEvent> kMouseEvents[] = {
    wxEVT_LEFT_DOWN,   wxEVT_LEFT_UP,    wxEVT_LEFT_DCLICK,   wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP,
    wxEVT_MIDDLE_DCLICK, wxEVT_RIGHT_DOWN, wxEVT_RIGHT_UP,    wxEVT_RIGHT_DCLICK, wxEVT_MOTION,
    wxEVT_ENTER_WINDOW, wxEVT_LEAVE_WINDOW, wxEVT_MOUSEWHEEL,
};

// Posts a copy of the event to the parent's queue.
void PassToParent(wxWindow* self, wxMouseEvent& event)
{
    if (wxWindow* parent = self->GetParent()) {
        // The original lives only as long as this handler call, so a heap copy is queued;
        // QueueEvent takes ownership of it. The parent handles it later, from the event loop.
        wxMouseEvent* copy = static_cast<wxMouseEvent*>(event.Clone());
        // Object and id become the parent's, so handlers bound to the parent's id match.
        copy->SetEventObject(parent);
        copy->SetId(parent->GetId());
        parent->GetEventHandler()->QueueEvent(copy);
    }
    event.Skip();
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(CTransparentStaticText, wxGenericStaticText);
wxIMPLEMENT_DYNAMIC_CLASS(wxStaticTextNonblocking, wxGenericStaticText);

bool CTransparentStaticText::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                    const wxSize& size, long style, const wxString& name, const wxColour& background,
                                    int flag)
{
    style |= wxTRANSPARENT_WINDOW | wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL;
    if (!wxGenericStaticText::Create(parent, id, label, pos, size, style, name))
        return false;
    m_flag = flag;
    // Needs a non-null parent, which supplies the colours not given here.
    SetBackgroundColour(background.IsOk() ? background : parent->GetBackgroundColour());
    m_textColour = parent->GetForegroundColour();
    SetForegroundColour(m_textColour);
    if (GetSize().x > 0)
        Wrap(GetSize().x);
    // Bound after the base class's Create, so it is called before the base's own paint handler;
    // OnPaint does not skip the event, so the label is not drawn twice.
    Bind(wxEVT_PAINT, &CTransparentStaticText::OnPaint, this);
    for (const wxEventTypeTag<wxMouseEvent>& type : kMouseEvents)
        Bind(type, &CTransparentStaticText::OnMouse, this);
    Refresh();
    return true;
}

void CTransparentStaticText::SetTextColor(const wxColour& colour)
{
    // OnPaint draws with this member, not with the window's foreground colour, so a colour change
    // has to come through here to be seen.
    m_textColour = colour;
    Refresh();
}

void CTransparentStaticText::SetText(const wxString& text)
{
    SetLabel(text);
    Refresh();
}

void CTransparentStaticText::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.SetFont(GetFont());
    dc.SetTextForeground(m_textColour);
    // GetLabelText drops mnemonic marks: a label "A&B" is drawn as "AB".
    dc.DrawLabel(GetLabelText(), wxRect(GetClientSize()), wxALIGN_CENTRE_HORIZONTAL | wxALIGN_CENTRE_VERTICAL);
}

void CTransparentStaticText::OnMouse(wxMouseEvent& event) { PassToParent(this, event); }

bool wxStaticTextNonblocking::Create(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                                     const wxSize& size, long style, const wxString& name)
{
    style |= wxTRANSPARENT_WINDOW | wxST_NO_AUTORESIZE;
    if (!wxGenericStaticText::Create(parent, id, label, pos, size, style, name))
        return false;
    for (const wxEventTypeTag<wxMouseEvent>& type : kMouseEvents)
        Bind(type, &wxStaticTextNonblocking::OnMouse, this);
    return true;
}

void wxStaticTextNonblocking::OnMouse(wxMouseEvent& event) { PassToParent(this, event); }

CustomStaticTextXmlHandler::CustomStaticTextXmlHandler()
{
    // Style names in a resource are recognised only if added here; AddWindowStyles adds the
    // general window ones.
    XRC_ADD_STYLE(wxST_NO_AUTORESIZE);
    XRC_ADD_STYLE(wxALIGN_LEFT);
    XRC_ADD_STYLE(wxALIGN_RIGHT);
    XRC_ADD_STYLE(wxALIGN_CENTRE_HORIZONTAL);
    AddWindowStyles();
}

wxObject* CustomStaticTextXmlHandler::DoCreateResource()
{
    if (m_class == "CTransparentStaticText") {
        XRC_MAKE_INSTANCE(text, CTransparentStaticText)
        text->Create(m_parentAsWindow, GetID(), GetText("label"), GetPosition(), GetSize(), GetStyle(), GetName(),
                     HasParam("bg") ? GetColour("bg") : wxNullColour, 0);
        // Applied after Create, which has set the parent's text colour.
        if (HasParam("fg"))
            text->SetTextColor(GetColour("fg"));
        if (HasParam("font"))
            text->SetFont(GetFont("font"));
        return text;
    }
    XRC_MAKE_INSTANCE(text, wxStaticTextNonblocking)
    text->Create(m_parentAsWindow, GetID(), GetText("label"), GetPosition(), GetSize(), GetStyle(), GetName());
    // Reads the common window attributes, colours and font among them, so this branch does not
    // read those itself.
    SetupWindow(text);
    return text;
}

bool CustomStaticTextXmlHandler::CanHandle(wxXmlNode* node)
{
    // DoCreateResource treats a class other than the first as the second, so a name added here
    // needs its own branch there.
    return IsOfClass(node, "CTransparentStaticText") || IsOfClass(node, "wxStaticTextNonblocking");
}

void RegisterCustomControlsXmlHandlers()
{
    static bool registered = false;
    if (registered)
        return;
    // The loader owns the handler and keeps it; the flag prevents a second one being added.
    registered = true;
    wxXmlResource::Get()->AddHandler(new CustomStaticTextXmlHandler);
}
