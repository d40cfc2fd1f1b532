/*
 * Collects the machine's maker, model, Windows name, architecture and version as text. The first
 * three come from the registry and the rest from system calls; Complete() on the result tells
 * whether each field was filled.
 */
#include "backend/HostFacts_win.h"

#include "base/WinRegistry_win.h"

#include <cwchar>

WinHostFacts ReadWinHostFacts(HKEY root, const std::wstring& biosKey, const std::wstring& versionKey)
{
    WinHostFacts facts;
    WinRegistry_ReadString(root, biosKey, L"SystemManufacturer", facts.vendor);
    WinRegistry_ReadString(root, biosKey, L"SystemVersion", facts.model);
    WinRegistry_ReadString(root, versionKey, L"ProductName", facts.operatingSystem);

    SYSTEM_INFO info;
    // The native call is needed because GetSystemInfo describes the emulated processor to a 32-bit
    // process on 64-bit Windows.
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA64:
    case 12:  // ARM64
        facts.architecture = L"64 bit";
        break;
    default:
        facts.architecture = L"32 bit";
        break;
    }
    facts.systemVersion = GetWindowsVersionString();
    return facts;
}

std::wstring GetWindowsVersionString()
{
    OSVERSIONINFOEXW info;
    ZeroMemory(&info, sizeof(info));
    // The size tells the call which record it is given; the extended one must be announced before
    // the call.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)))
        return std::wstring();
    // The service-pack field is zero-terminated within its 128 characters.
    size_t spLength = wcsnlen(info.szCSDVersion, sizeof(info.szCSDVersion) / sizeof(wchar_t));
    // Version 6.1, build 7601 with "Service Pack 1" gives "6.1.7601 Service Pack 1". Without a
    // service pack the text ends in the space.
    std::wstring text = std::to_wstring(info.dwMajorVersion) + L"." + std::to_wstring(info.dwMinorVersion) + L"." +
                        std::to_wstring(info.dwBuildNumber) + L" ";
    text.append(info.szCSDVersion, spLength);
    return text;
}
