// Stand-in (see ../README.md): the port's basic names.
#ifndef UPD_STANDIN_WX_DEFS_H
#define UPD_STANDIN_WX_DEFS_H

#include <cstdint>

#ifndef __WXMSW__
#error "the stand-in is the toolkit's Windows port: build with -D__WXMSW__"
#endif

#define wxOVERRIDE override

// Window-message types of the Windows port (pointer-sized where Win32's are).
typedef void* WXHWND;
typedef unsigned int WXUINT;
typedef std::uintptr_t WXWPARAM;
typedef std::intptr_t WXLPARAM;
typedef std::intptr_t WXLRESULT;

class wxWindow;
class wxFrame;
class wxMenu;
class wxIcon;
class wxBitmap;

#endif
