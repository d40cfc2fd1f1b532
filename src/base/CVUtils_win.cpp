// Thread naming on Windows: the debugger convention (exception 0x406D1388
// carrying a thread-name record), raised only where it cannot end the
// process, and the thread description of newer systems, which tools read
// without a debugger.
#include "base/CVUtils.h"

#include "base/WinText_win.h"

#include <windows.h>

namespace {

const DWORD kSetThreadNameException = 0x406D1388;

#pragma pack(push, 8)
struct ThreadNameRecord {
    DWORD type;         // 0x1000
    LPCSTR name;        // narrow text
    DWORD threadId;     // 0xFFFFFFFF: the calling thread
    DWORD flags;        // 0
};
#pragma pack(pop)

// Continues after the naming exception once a debugger (if any) has seen
// it: without a structured handler in this compiler, a vectored handler
// plays the part of the filter that returns "continue execution".
LONG CALLBACK ContinueAfterNaming(EXCEPTION_POINTERS* info)
{
    if (info && info->ExceptionRecord && info->ExceptionRecord->ExceptionCode == kSetThreadNameException)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

typedef HRESULT(WINAPI* SetThreadDescriptionFn)(HANDLE, PCWSTR);

}  // namespace

void CVUtils_ChangeCurrentThreadName(const char* name)
{
    if (!name)
        return;

    // Systems that keep a thread description (looked up: older ones lack it).
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    SetThreadDescriptionFn setDescription =
        kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
               : nullptr;
    if (setDescription)
        setDescription(GetCurrentThread(), WinText_FromUtf8(name).c_str());

    ThreadNameRecord record;
    record.type = 0x1000;
    record.name = name;
    record.threadId = 0xFFFFFFFF;
    record.flags = 0;
    PVOID handler = AddVectoredExceptionHandler(1, ContinueAfterNaming);
    if (!handler)
        return;
    RaiseException(kSetThreadNameException, 0, sizeof(record) / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&record));
    RemoveVectoredExceptionHandler(handler);
}
