// Host facts on Windows, over the registry and the version call (the
// toolkit-free half of SystemConfig_Win).
#ifndef HOSTFACTS_WIN_H
#define HOSTFACTS_WIN_H

#include <windows.h>

#include <string>

struct WinHostFacts {
    std::wstring vendor;          // BIOS "SystemManufacturer"
    std::wstring model;           // BIOS "SystemVersion"
    std::wstring operatingSystem; // "ProductName" of the current version key
    std::wstring architecture;    // "32 bit" or "64 bit" (the machine's, not this process's)
    std::wstring systemVersion;   // GetWindowsVersionString()

    bool Complete() const
    {
        return !vendor.empty() && !model.empty() && !operatingSystem.empty() && !architecture.empty() &&
               !systemVersion.empty();
    }
};

// Reads the facts; the keys are under `root` (HKEY_LOCAL_MACHINE for the
// system's, another root in tests).
WinHostFacts ReadWinHostFacts(HKEY root = HKEY_LOCAL_MACHINE,
                              const std::wstring& biosKey = L"Hardware\\Description\\System\\BIOS",
                              const std::wstring& versionKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion");

// "major.minor.build service-pack" from the extended version record; empty
// when the call fails.
std::wstring GetWindowsVersionString();

#endif
