// Linux bodies of the status bar stand-in (NativeStatusItem.h): the item is a
// borderless window at the top right corner of the screen.
#include "macstandin/NativeStatusItem.h"

#include "macstandin/NativeMenu.h"

#include <wx/dcbuffer.h>
#include <wx/display.h>
#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/popupwin.h>
#include <wx/settings.h>

#include <vector>

namespace {
const int kItemPadding = 4;   // around the image
const int kSystemItemsWidth = 80; // the bar's own items (clock, ...) at its right end
const int kEmptyItemWidth = 22;
// Ids above wxID_HIGHEST stay clear of the toolkit's stock ids.
const int kFirstMenuId = wxID_HIGHEST + 1;
} // namespace

// The item's window in the menu bar.
class StatusItemWidget : public wxPopupWindow {
public:
    explicit StatusItemWidget(NativeStatusItem* item) : wxPopupWindow(nullptr, wxBORDER_NONE), m_item(item)
    {
        // wxAutoBufferedPaintDC in OnPaint requires this style.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &StatusItemWidget::OnPaint, this);
        Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) { m_item->performClick(); });
        Bind(wxEVT_MENU, &StatusItemWidget::OnMenuChoice, this);
    }

    void LayOut(int thickness)
    {
        const NativeImage* image = m_item->image();
        const int width = image ? ImageFor(thickness).GetWidth() + 2 * kItemPadding : kEmptyItemWidth;
        const wxRect screen = wxDisplay(0u).GetGeometry();
        // GetRight() is the last column inside the screen, hence the + 1. On a 1920 wide screen
        // starting at 0, a 24 wide item gets x = 1919 + 1 - 24 - 80 = 1816.
        SetSize(screen.GetRight() + 1 - width - kSystemItemsWidth, screen.GetTop(), width, thickness);
        Refresh();
    }

    void ShowMenu(NativeMenu* menu)
    {
        // Must be empty before the build: toToolkitMenu numbers items, submenus included, by the
        // list's size, so id minus kFirstMenuId is the index here.
        m_chosen.clear();
        std::unique_ptr<wxMenu> shown(menu->toToolkitMenu(kFirstMenuId, m_chosen));
        m_highlighted = m_item->highlightMode();
        Refresh();
        // PopupMenu returns only once the menu has closed. Meanwhile cancelTracking finds the
        // toolkit menu through this pointer, which is cleared before `shown` deletes the menu.
        menu->setShownAs(shown.get());
        PopupMenu(shown.get(), 0, GetSize().y);
        menu->setShownAs(nullptr);
        m_highlighted = false;
        Refresh();
    }

private:
    // Needs an image to be set; both callers check first. Larger images shrink to the bar less its
    // padding, smaller ones keep their size. Multiplying before dividing keeps the ratio in
    // integers: 32 x 64 at height 16 gives 32 * 16 / 64 = 8, where 32 / 64 first would give 0.
    wxImage ImageFor(int thickness) const
    {
        wxImage image = m_item->image()->toolkitImage();
        const int height = thickness - 2 * kItemPadding;
        if (image.GetHeight() > height)
            image.Rescale(image.GetWidth() * height / image.GetHeight(), height, wxIMAGE_QUALITY_HIGH);
        return image;
    }

    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(wxBrush(wxSystemSettings::GetColour(m_highlighted ? wxSYS_COLOUR_HIGHLIGHT
                                                                             : wxSYS_COLOUR_MENUBAR)));
        dc.Clear();
        if (m_item->image()) {
            const wxImage image = ImageFor(GetSize().y);
            dc.DrawBitmap(wxBitmap(image), (GetSize().x - image.GetWidth()) / 2,
                          (GetSize().y - image.GetHeight()) / 2, true);
        }
    }

    void OnMenuChoice(wxCommandEvent& event)
    {
        // An id below kFirstMenuId turns into a huge index here, so the one comparison rejects
        // both ends.
        const size_t index = size_t(event.GetId() - kFirstMenuId);
        if (index < m_chosen.size())
            m_chosen[index]->performAction();
    }

    NativeStatusItem* m_item;
    bool m_highlighted = false;
    // Not owned: the pointers hold only as long as the native menu keeps its items.
    std::vector<NativeMenuItem*> m_chosen; // the items of the menu shown last, by id
};

std::unique_ptr<NativeImage> NativeImage::imageWithContentsOfFile(const char* utf8Path)
{
    wxImage image;
    const wxString path = wxString::FromUTF8(utf8Path ? utf8Path : "");
    if (path.empty() || !wxFileExists(path))
        return nullptr;
    {
        wxLogNull quiet; // an unreadable file is reported by the null result
        // Decodes only formats whose wxImage handlers are registered.
        if (!image.LoadFile(path))
            return nullptr;
    }
    return std::unique_ptr<NativeImage>(new NativeImage(image));
}

NativeStatusItem::NativeStatusItem(double length) : m_length(length)
{
    m_widget = new StatusItemWidget(this);
    m_widget->LayOut(int(NativeStatusBar::systemStatusBar().thickness()));
    m_widget->Show();
}

NativeStatusItem::~NativeStatusItem()
{
    m_widget->Destroy();
}

void NativeStatusItem::setImage(std::unique_ptr<NativeImage> image)
{
    m_image = std::move(image);
    // The width follows the image, so a new one also moves the left edge; the right edge stays
    // put.
    m_widget->LayOut(int(NativeStatusBar::systemStatusBar().thickness()));
}

std::optional<NativeRect> NativeStatusItem::windowFrame() const
{
    if (!m_widget->IsShown())
        return std::nullopt;
    // Counted from the bottom of the screen: a 24 high item at the top of a 1080 high screen has y
    // = 1056.
    return NativeRectFromToolkit(m_widget->GetScreenRect());
}

void NativeStatusItem::performClick()
{
    if (!m_menu)
        return;
    // The delegate's update has to come first, since ShowMenu copies the items into a toolkit menu
    // and later changes wait for the next opening.
    m_menu->willOpen();
    m_widget->ShowMenu(m_menu);
}

NativeStatusBar& NativeStatusBar::systemStatusBar()
{
    static NativeStatusBar bar;
    return bar;
}

std::unique_ptr<NativeStatusItem> NativeStatusBar::statusItemWithLength(double length)
{
    // The constructor already shows the item, which stays until the caller drops the returned
    // object.
    return std::unique_ptr<NativeStatusItem>(new NativeStatusItem(length));
}
