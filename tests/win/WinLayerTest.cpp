// Tests of the Windows layer's Win32 bodies, cross-compiled and run under
// wine (scripts/test-win.sh). A small check harness: each failed check
// prints its place, and the run ends with "N passed, N failed".
//
// The program is also its own dummy process: with CV_WIN_DUMMY set in its
// environment it plays an installer ("sleep": runs until terminated;
// "marker": writes the file named by CV_WIN_MARKER and ends;
// "exit-holding", "crash-holding", "resume-holding": starts CV_WIN_INSTALLER
// suspended, writes its process id to CV_WIN_PIDFILE and leaves through
// exit(1) without handing it over, through a hard stop, or after resuming it).
#include "app/FileMapping_win.h"
#include "app/TrayBalloon_win.h"
#include "backend/HostFacts_win.h"
#include "backend/InstallerHandover_win.h"
#include "base/CVUtils.h"
#include "base/LaunchAtLogin.h"
#include "base/LaunchAtLogin_win.h"
#include "base/WinRegistry_win.h"
#include "base/WinText_win.h"
#include "settings/InstallDir_win.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Declared by hand with C linkage, so the names must match the definitions; a mismatch shows up
// when the program is linked.
extern "C" int rescan_hardware_win32(void);
extern "C" void PreventOSfromSleeping(void);

namespace {

// CHECK counts into these for the whole run. main compares g_failed before and after a test to
// choose its result line, and the final value decides the exit code.
int g_passed = 0;
int g_failed = 0;

// A failed check is counted and printed but does not leave the test, so the lines after it still
// run. The condition is evaluated once, which lets a check contain a call with effects, and
// do/while (0) makes the macro one statement, usable under a for or if without braces.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (cond) {                                                                                                    \
            ++g_passed;                                                                                                \
        } else {                                                                                                       \
            ++g_failed;                                                                                                \
            std::printf("FAILED %s:%d: %s\n", __FILE__, __LINE__, #cond);                                              \
        }                                                                                                              \
    } while (0)

std::wstring Env(const wchar_t* name)
{
    wchar_t buffer[1024];
    DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    // For a value that does not fit, the call returns the size it needs, terminator included: 1024
    // characters give 1025, and the result is empty, the same as for an unset variable.
    return (n > 0 && n < 1024) ? std::wstring(buffer, n) : std::wstring();
}

// Full path of the running program: the source of the dummy copies, the holder process itself, and
// the expected folder in the install directory test.
std::wstring SelfPath()
{
    wchar_t buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    return std::wstring(buffer, n);
}

std::wstring g_temp;  // a fresh folder of this run

// Holds for folders as well as files, since it asks just whether the path has attributes.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Replaces an existing file, and reports success only when the whole text was written. The
// global-scope prefix inside selects the Win32 function instead of this one.
bool WriteFile(const std::wstring& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    BOOL ok = ::WriteFile(h, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

std::string ReadFile(const std::wstring& path)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    char buffer[256];
    // `got` stays 0 when nothing is read, which gives an empty string. One read of at most 256
    // bytes is enough for the process ids and short marker texts used here.
    DWORD got = 0;
    ::ReadFile(h, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(h);
    return std::string(buffer, got);
}

// A copy of this program under another name (a dummy installer).
std::wstring DummyCopy(const std::wstring& name)
{
    std::wstring path = g_temp + L"\\" + name;
    CopyFileW(SelfPath().c_str(), path.c_str(), FALSE);
    return path;
}

// Starts a dummy (environment CV_WIN_DUMMY=mode), running at once.
PROCESS_INFORMATION StartDummy(const std::wstring& path, const wchar_t* mode)
{
    // The child gets a copy of this process's environment when it is created, so the mode must be
    // set before CreateProcessW. It is cleared again below so that a process started later does
    // not turn into a dummy by accident.
    SetEnvironmentVariableW(L"CV_WIN_DUMMY", mode);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    // Zeroed handles mark a dummy that did not start: Running then answers false, and StopDummy
    // finds nothing to stop or close.
    ZeroMemory(&info, sizeof(info));
    if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        std::printf("cannot start %ls: %lu\n", path.c_str(), GetLastError());
    SetEnvironmentVariableW(L"CV_WIN_DUMMY", nullptr);
    return info;
}

// A wait of zero milliseconds just looks: a process handle is signalled once the process has
// ended, so a time-out means that it is still alive. A suspended process counts as running too.
bool Running(HANDLE process) { return process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

// Writes `exitCode` only when the process ended in time. The handle needs SYNCHRONIZE for the wait
// and query access for the exit code, which is why the tests open processes with exactly these two
// rights.
bool EndsWithin(HANDLE process, DWORD ms, DWORD* exitCode)
{
    if (!process || WaitForSingleObject(process, ms) != WAIT_OBJECT_0)
        return false;
    GetExitCodeProcess(process, exitCode);
    return true;
}

void StopDummy(PROCESS_INFORMATION& info)
{
    if (info.hProcess) {
        TerminateProcess(info.hProcess, 0);
        // TerminateProcess returns before the process is gone, so this waits for the real end, for
        // at most 10 seconds, before the handle is closed.
        WaitForSingleObject(info.hProcess, 10000);
        CloseHandle(info.hProcess);
    }
    if (info.hThread)
        CloseHandle(info.hThread);
    // Clears the closed handles, so that a second call on the same structure does nothing.
    ZeroMemory(&info, sizeof(info));
}

// ------------------------------------------------------------------ tests

void TestInstallerNames()
{
    // The rows fix the name rule from both sides: upper and lower case are equal, a digit has to
    // follow the last underscore, and the name must start and end as given, so a prefix such as
    // "my_" or a suffix such as ".bak" is refused.
    struct {
        const wchar_t* name;
        bool installer;
    } cases[] = {
        {L"corvane_updater_1.exe", true},
        {L"Corvane_Updater_1.2.EXE", true},
        {L"CORVANE_UPDATER_20.exe", true},
        {L"corvane_updater_x.exe", false},
        {L"corvane_updater_.exe", false},
        {L"corvane_updater_1.msi", false},
        {L"corvane_updater_1.exe.bak", false},
        {L"my_corvane_updater_1.exe", false},
        {L"corvane_updater.exe", false},
        {L"", false},
    };
    for (const auto& c : cases)
        CHECK(IsInstallerProcessName(c.name) == c.installer);
}

void TestTerminateInstallersInThisSessionOnly()
{
    // One name that matches the rule and two that nearly do, a letter in place of the number and a
    // wrong extension. All three are alive before the first call, so a later end can be put down
    // to TerminateRunningInstallers.
    PROCESS_INFORMATION match = StartDummy(DummyCopy(L"Corvane_Updater_1.2.EXE"), L"sleep");
    PROCESS_INFORMATION letter = StartDummy(DummyCopy(L"corvane_updater_x.exe"), L"sleep");
    PROCESS_INFORMATION other = StartDummy(DummyCopy(L"corvane_updater_3.msi"), L"sleep");
    CHECK(Running(match.hProcess));
    CHECK(Running(letter.hProcess));
    CHECK(Running(other.hProcess));

    int messages = 0;
    // Counts the messages instead of showing them, so the test never waits for somebody to close a
    // window.
    InstallerMessageFn message = [&](const std::wstring&, const std::wstring&) { ++messages; };
    DWORD session = 0;
    CHECK(ProcessIdToSessionId(GetCurrentProcessId(), &session));

    // Another session's installers are left alone.
    bool told = false;
    // Starts at a value no call here should produce, so the check for 0 also proves that the count
    // was written.
    unsigned terminated = 99;
    // session + 1 differs from the session the dummies run in, so even the matching name has to
    // survive this call.
    CHECK(TerminateRunningInstallers(nullptr, &told, message, session + 1, &terminated));
    CHECK(terminated == 0);
    CHECK(Running(match.hProcess));

    // In ours, only the installer's name is stopped, with exit code 1.
    CHECK(TerminateRunningInstallers(nullptr, &told, message, (DWORD)-1, &terminated));
    CHECK(terminated == 1);
    DWORD code = 0;
    CHECK(EndsWithin(match.hProcess, 10000, &code));
    // Exit code 1 shows that the installer was terminated by the call under test; StopDummy would
    // have left 0.
    CHECK(code == 1);
    CHECK(Running(letter.hProcess));
    CHECK(Running(other.hProcess));

    // None left: true, nothing shown.
    CHECK(TerminateRunningInstallers(nullptr, &told, message, (DWORD)-1, &terminated));
    CHECK(terminated == 0);
    CHECK(!told);
    CHECK(messages == 0);

    StopDummy(match);
    StopDummy(letter);
    StopDummy(other);
}

// True when the process's main thread is suspended (its suspend count is
// read by suspending it once more, and restored).
bool Suspended(HANDLE thread)
{
    // SuspendThread returns the count from before the call. A thread created suspended has count
    // 1: this returns 1 and raises it to 2, and ResumeThread brings it back to 1. A running thread
    // returns 0 and goes on after the resume.
    DWORD previous = SuspendThread(thread);
    if (previous == (DWORD)-1)
        return false;
    ResumeThread(thread);
    return previous >= 1;
}

void TestSuspendedLaunchAndResume()
{
    std::wstring installer = DummyCopy(L"corvane_updater_9.exe");
    std::wstring marker = g_temp + L"\\resumed.marker";
    // Set before the launch because the child copies the environment at creation. Once it really
    // runs, the installer copy writes the marker file, so the file tells a resumed process from
    // one that was merely created.
    SetEnvironmentVariableW(L"CV_WIN_DUMMY", L"marker");
    SetEnvironmentVariableW(L"CV_WIN_MARKER", marker.c_str());

    InstallerHandover handover;
    CHECK(!handover.Holding());
    CHECK(handover.LaunchSuspended(installer));
    CHECK(handover.Launched());
    CHECK(handover.Holding());
    CHECK(!handover.LaunchSuspended(installer));  // one at a time
    CHECK(Suspended(handover.Info().hThread));
    CHECK(Running(handover.Info().hProcess));
    CHECK(!FileExists(marker));

    // The test opens its own handle by process id while the installer is still held, because
    // Resume makes the hand-over let go of it and the exit code is needed afterwards.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, handover.ProcessId());
    CHECK(handover.Resume());
    CHECK(!handover.Holding());
    DWORD code = 99;
    CHECK(EndsWithin(process, 30000, &code));
    CHECK(code == 0);
    CHECK(FileExists(marker));
    CloseHandle(process);

    // A resume that fails terminates the installer and lets go of it.
    std::wstring marker2 = g_temp + L"\\never.marker";
    // A new marker name, since the first file already exists and would hide whether this second
    // installer ran.
    SetEnvironmentVariableW(L"CV_WIN_MARKER", marker2.c_str());
    InstallerHandover failing;
    CHECK(failing.LaunchSuspended(installer));
    HANDLE limited = nullptr;
    // The duplicate carries the SYNCHRONIZE right alone. Resuming a thread needs the
    // suspend/resume right, so Resume has to fail on this handle although the thread itself is in
    // order.
    CHECK(DuplicateHandle(GetCurrentProcess(), failing.Info().hThread, GetCurrentProcess(), &limited, SYNCHRONIZE,
                          FALSE, 0));
    HANDLE full = failing.Info().hThread;
    failing.ReplaceThreadHandleForTest(limited);
    // The original handle is closed here after the swap, which leaves the hand-over with the
    // limited one.
    CloseHandle(full);
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, failing.ProcessId());
    CHECK(!failing.Resume());
    CHECK(!failing.Holding());
    CHECK(EndsWithin(process, 10000, &code));
    // A marker dummy that ran would end with 0. Code 1 together with the absent file shows that
    // the installer was stopped before its first step.
    CHECK(code == 1);
    CHECK(!FileExists(marker2));
    CloseHandle(process);

    SetEnvironmentVariableW(L"CV_WIN_DUMMY", nullptr);
    SetEnvironmentVariableW(L"CV_WIN_MARKER", nullptr);
}

// A holder process starts the installer suspended and ends in the given
// way (exit(1) without the hand-over, a hard stop, or after resuming it).
void RunHolder(const wchar_t* mode, DWORD holderExitCode, bool installerRuns)
{
    // Numbers the marker and process id files, so that a file left by an earlier call cannot
    // satisfy the checks of this one.
    static int run = 0;
    ++run;
    std::wstring installer = DummyCopy(L"corvane_updater_8.exe");
    std::wstring marker = g_temp + L"\\holder" + std::to_wstring(run) + L".marker";
    std::wstring pidFile = g_temp + L"\\holder" + std::to_wstring(run) + L".pid";
    // These three reach the holder through its environment, and the marker path passes on from the
    // holder to the installer. They are cleared at the end of the function.
    SetEnvironmentVariableW(L"CV_WIN_INSTALLER", installer.c_str());
    SetEnvironmentVariableW(L"CV_WIN_MARKER", marker.c_str());
    SetEnvironmentVariableW(L"CV_WIN_PIDFILE", pidFile.c_str());
    PROCESS_INFORMATION holder = StartDummy(SelfPath(), mode);
    DWORD code = 0;
    CHECK(EndsWithin(holder.hProcess, 30000, &code));
    // Tells the intended way out from an early failure: a holder that could not launch the
    // installer ends with 4, and one that could not resume it with 6.
    CHECK(code == holderExitCode);
    StopDummy(holder);

    // strtoul gives 0 for an empty text, so a process id file that is missing or was never filled
    // fails the next check.
    DWORD pid = (DWORD)std::strtoul(ReadFile(pidFile).c_str(), nullptr, 10);
    CHECK(pid != 0);
    // The installer may be gone already, in which case there may be nothing to open; that alone is
    // no failure, and the marker check below still decides.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process) {  // still there: it must end by itself, or be ending without having run
        CHECK(EndsWithin(process, 30000, &code));
        if (installerRuns)
            CHECK(code == 0);
        CloseHandle(process);
    }
    // Looked at after the wait above, because a resumed installer may outlive its holder and write
    // the marker late.
    CHECK(FileExists(marker) == installerRuns);
    SetEnvironmentVariableW(L"CV_WIN_INSTALLER", nullptr);
    SetEnvironmentVariableW(L"CV_WIN_MARKER", nullptr);
    SetEnvironmentVariableW(L"CV_WIN_PIDFILE", nullptr);
}

void TestExitWithoutHandOverTerminatesTheInstaller()
{
    RunHolder(L"exit-holding", 1, false);
    // Ended without any of its own code running (as by a crash).
    RunHolder(L"crash-holding", 3, false);
    // Handed over: the installer runs on after the program is gone.
    RunHolder(L"resume-holding", 0, true);
}

void TestDownloadedInstallerChecks()
{
    // An empty expected name means that the address is refused. The query and fragment are cut off
    // first, so "setup.exe?token=1#x" gives "setup.exe", while parent steps, separators, a drive
    // colon, a trailing dot, control characters and "|" yield no name at all.
    struct {
        const wchar_t* url;
        const wchar_t* name;
    } names[] = {
        {L"https://host/app/Corvane_Updater_2.1.exe", L"Corvane_Updater_2.1.exe"},
        {L"https://host/app/setup.exe?token=1#x", L"setup.exe"},
        {L"https://host/app/..", L""},
        {L"https://host/app/", L""},
        {L"https://host/app/..\\..\\Windows\\evil.exe", L""},
        {L"https://host/app/C:evil.exe", L""},
        {L"https://host/app/a%2e.exe.", L""},
        {L"https://host/app/a\x01.exe", L""},
        {L"https://host/app/a|b.exe", L""},
    };
    for (const auto& c : names)
        CHECK(InstallerFileNameFromUrl(c.url) == c.name);

    std::wstring folder = g_temp + L"\\download";
    CreateDirectoryW(folder.c_str(), nullptr);
    CHECK(InstallerPathInFolder(folder, L"setup.exe") == folder + L"\\setup.exe");
    // A folder that already ends in a backslash must give the same path, without a doubled
    // separator.
    CHECK(InstallerPathInFolder(folder + L"\\", L"setup.exe") == folder + L"\\setup.exe");
    // The path builder checks the name for itself and does not rely on InstallerFileNameFromUrl
    // having refused it before.
    CHECK(InstallerPathInFolder(folder, L"..").empty());
    CHECK(InstallerPathInFolder(folder, L"..\\setup.exe").empty());
    CHECK(InstallerPathInFolder(folder, L"sub/setup.exe").empty());
    CHECK(InstallerPathInFolder(L"", L"setup.exe").empty());

    // An unsigned file is not trusted, and is not started.
    std::wstring installer = folder + L"\\corvane_updater_7.exe";
    CopyFileW(SelfPath().c_str(), installer.c_str(), FALSE);
    std::wstring why;
    CHECK(!VerifyInstallerSignature(installer, why));
    CHECK(!why.empty());
    std::wstring marker = g_temp + L"\\unsigned.marker";
    SetEnvironmentVariableW(L"CV_WIN_DUMMY", L"marker");
    SetEnvironmentVariableW(L"CV_WIN_MARKER", marker.c_str());
    InstallerHandover handover;
    bool told = false;
    // Without a check passed as the last argument the default one applies, and it refuses this
    // copy.
    CHECK(!StartDownloadedInstaller(folder, L"corvane_updater_7.exe", nullptr, handover, &told));
    CHECK(!handover.Launched());
    // The check passed here accepts whatever it is given, so the refusal has to come from the file
    // name, which would lead out of the folder.
    CHECK(!StartDownloadedInstaller(folder, L"..\\corvane_updater_7.exe", nullptr, handover, &told,
                                    [](const std::wstring&, std::wstring&) { return true; }));
    CHECK(!handover.Launched());

    // A file that passes the check starts suspended.
    std::wstring checked;
    CHECK(StartDownloadedInstaller(folder, L"corvane_updater_7.exe", nullptr, handover, &told,
                                   [&](const std::wstring& path, std::wstring&) {
                                       // Records the path handed to the check, to compare it below
                                       // with the file in the download folder.
                                       checked = path;
                                       return true;
                                   }));
    CHECK(checked == installer);
    CHECK(handover.Holding());
    CHECK(Suspended(handover.Info().hThread));
    // Gives up the held installer without resuming it; the marker must still be absent afterwards.
    handover.Abandon();
    CHECK(!handover.Holding());
    CHECK(!FileExists(marker));
    CHECK(!told);
    SetEnvironmentVariableW(L"CV_WIN_DUMMY", nullptr);
    SetEnvironmentVariableW(L"CV_WIN_MARKER", nullptr);
}

void TestAutoStartLinks()
{
    const std::wstring kLaunch = L"Launch Corvane Updater.lnk";
    const std::wstring kXp = L"Corvane Updater.lnk";
    // Only version 5.1 uses the shorter link name. The row for 5.2 guards against a test on the
    // major version alone.
    struct {
        DWORD major, minor;
        bool xp;
    } versions[] = {{5, 1, true}, {5, 2, false}, {6, 1, false}, {10, 0, false}};
    for (const auto& v : versions) {
        AutoStartLinks links(L"C:\\P\\AppData", L"C:\\P\\Startup", v.major, v.minor);
        const std::wstring& name = v.xp ? kXp : kLaunch;
        CHECK(links.Usable());
        CHECK(links.IsXpPair() == v.xp);
        CHECK(links.Shortcut() == L"C:\\P\\AppData\\CorvaneUpdater\\" + name);
        CHECK(links.StartupEntry() == L"C:\\P\\Startup\\" + name);
    }

    // A user name long enough to push the paths past the limit: refused, no overflow.
    std::wstring longUser(300, L'u');
    AutoStartLinks tooLong(L"C:\\Users\\" + longUser + L"\\AppData\\Roaming",
                           L"C:\\Users\\" + longUser + L"\\Start Menu\\Programs\\Startup", 10, 0);
    CHECK(!tooLong.Usable());
    // Clears the thread's last error, so that the code read below must come from this SetAutoStart
    // call and not from an earlier one.
    SetLastError(0);
    CHECK(!tooLong.SetAutoStart(1));
    CHECK(GetLastError() == ERROR_FILENAME_EXCED_RANGE);
    CHECK(tooLong.IsAutoStart() == 0);
    // One empty folder is enough to make the pair unusable, even when the other is short and well
    // formed.
    CHECK(AutoStartLinks(L"", L"C:\\S", 10, 0).SetAutoStart(1) == FALSE);

    // A long (but not too long) name works end to end, for both pairs.
    std::wstring user(120, L'n');
    std::wstring profile = g_temp + L"\\" + user;
    std::wstring appData = profile + L"\\AppData";
    std::wstring startup = profile + L"\\Startup";
    // CreateDirectoryW makes just the last part of a path, so the parents have to come first.
    CreateDirectoryW(profile.c_str(), nullptr);
    CreateDirectoryW(appData.c_str(), nullptr);
    CreateDirectoryW((appData + L"\\CorvaneUpdater").c_str(), nullptr);
    CreateDirectoryW(startup.c_str(), nullptr);
    // Three of the four versions share one link name in the same folders, so a pass has to leave
    // neither the startup entry nor the shortcut behind for the next.
    for (const auto& v : versions) {
        AutoStartLinks links(appData, startup, v.major, v.minor);
        CHECK(links.Usable());
        CHECK(WriteFile(links.Shortcut(), "shortcut"));
        CHECK(links.IsAutoStart() == 0);
        CHECK(links.SetAutoStart(1));
        CHECK(links.IsAutoStart() == 1);
        // The entry has the bytes of the shortcut, so a plain text file can stand in for a real
        // link here.
        CHECK(ReadFile(links.StartupEntry()) == "shortcut");
        CHECK(links.SetAutoStart(0));
        CHECK(links.IsAutoStart() == 0);
        // Turning the setting off removes the startup entry but keeps the shortcut it came from.
        CHECK(FileExists(links.Shortcut()));
        DeleteFileW(links.Shortcut().c_str());
    }

    // This user's folders come from the shell.
    CHECK(AutoStartLinks::System().Usable());
    CHECK(!LaunchAtLogin_EntryPath().empty());
}

void TestMemoryMappedFile()
{
    // Turns the outcome into text for comparison: the constructor reports failure by throwing a
    // string literal, and "mapped" stands for no exception.
    auto thrown = [](const std::wstring& path) -> std::string {
        try {
            Win32FileMapping mapping(path);
            return "mapped";
        } catch (const char* text) {
            return text;
        }
    };
    CHECK(thrown(g_temp + L"\\missing.cvz") == "Cannot determine size of file");
    // A folder exists but must give the same error as a missing file.
    CHECK(thrown(g_temp) == "Cannot determine size of file");

    // Exactly 4 GiB (sparse) does not fit the 32-bit length.
    std::wstring big = g_temp + L"\\big.cvz";
    HANDLE h = CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size;
    // 4 GiB is 2^32, one more than 32 bits can hold; its low half is 0, so code that ignored the
    // high half would see an empty file. The LL suffix makes the product 64-bit, as it would
    // overflow an int.
    size.QuadPart = 4LL * 1024 * 1024 * 1024;
    CHECK(SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
    // Moving the pointer alone does not change the file; SetEndOfFile extends it to that position
    // without any data being written by the test.
    CHECK(SetEndOfFile(h));
    CloseHandle(h);
    CHECK(thrown(big) == "Cannot determine size of file");
    DeleteFileW(big.c_str());

    std::wstring empty = g_temp + L"\\empty.cvz";
    CHECK(WriteFile(empty, ""));
    // The size of an empty file can be read, but Windows refuses to map zero bytes, so the error
    // comes from the next step.
    CHECK(thrown(empty) == "Cannot create file mapping");

    std::wstring small = g_temp + L"\\small.cvz";
    CHECK(WriteFile(small, "PK\x03\x04 package"));
    {
        Win32FileMapping mapping(small);
        // Two letters, two control bytes and the eight characters of " package" make 12; the
        // terminator is not written.
        CHECK(mapping.Length() == 12);
        CHECK(std::memcmp(mapping.View(), "PK\x03\x04 package", 12) == 0);
        // Read-only sharing: nobody writes the file while it is mapped.
        HANDLE writer = CreateFileW(small.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        CHECK(writer == INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
    }
    // Deleting fails while a handle without delete sharing or a view is still open, so success
    // shows that the inner scope's end closed them.
    CHECK(DeleteFileW(small.c_str()));  // everything was released
}

void TestBalloonsAndFrameFilter()
{
    // A made-up handle, used to see that the value is passed through into the request.
    HWND window = reinterpret_cast<HWND>(0x1234);
    NOTIFYICONDATAW r = BalloonRequest(window, 7, std::wstring(80, L't'), std::wstring(300, L'x'), 0xFFFFFFFF, 1);
    CHECK(r.cbSize == NOTIFYICONDATAW_V3_SIZE);
    CHECK(r.hWnd == window);
    CHECK(r.uID == 7);
    CHECK(r.uFlags == NIF_INFO);
    // The fields hold 256 and 64 characters including the terminator, so 300 and 80 are cut to 255
    // and 63.
    CHECK(std::wstring(r.szInfo) == std::wstring(255, L'x'));
    CHECK(std::wstring(r.szInfoTitle) == std::wstring(63, L't'));
    CHECK(r.uTimeout == 0xFFFFFFFF);
    CHECK(r.dwInfoFlags == 1);

    r = BalloonRequest(window, 7, L"Update", L"Update succeeded.", 0xFFFFFFFF, 1);
    CHECK(std::wstring(r.szInfo) == L"Update succeeded.");
    CHECK(std::wstring(r.szInfoTitle) == L"Update");
    r = BalloonRequest(window, 7, L"", L"", 0xFFFFFFFF, 1);  // the empty balloon that hides one
    CHECK(r.szInfo[0] == 0 && r.szInfoTitle[0] == 0);
    // A character outside the basic plane is not cut in half.
    std::wstring text(254, L'a');
    // The two halves of one character bring the text to 256 units. A plain cut at 255 would keep
    // the first half alone, so the whole character has to go and 254 remain.
    text += L"\xD83D\xDE00";
    r = BalloonRequest(window, 7, L"", text, 0, 1);
    CHECK(std::wstring(r.szInfo) == std::wstring(254, L'a'));

    // Two notifications map to the commands 1 and 2; a neighbouring number and a double click give
    // 0, which stands for no command.
    CHECK(BalloonNotificationToTrayCommand(0x405) == 1);
    CHECK(BalloonNotificationToTrayCommand(0x404) == 2);
    CHECK(BalloonNotificationToTrayCommand(0x402) == 0);
    CHECK(BalloonNotificationToTrayCommand(WM_LBUTTONDBLCLK) == 0);

    LRESULT result = 99;
    // The function's return value says whether the message was handled, and `result` is the answer
    // to give. Starting from 99 shows that the first call writes it, and the second has to change
    // 1 to 0. && reads it after the call.
    CHECK(FrameMessageFilter(0x3D1, &result) && result == 1);
    CHECK(FrameMessageFilter(WM_DEVICECHANGE, &result) && result == 0);
    CHECK(!FrameMessageFilter(WM_CLOSE, &result));
    CHECK(!FrameMessageFilter(WM_PAINT, &result));
}

typedef HRESULT(WINAPI* GetThreadDescriptionFn)(HANDLE, PWSTR*);

void TestThreadNaming()
{
    // The test expects to run without a debugger, so naming a thread must work with nobody
    // attached to notice it.
    CHECK(!IsDebuggerPresent());
    std::wstring seen;
    bool survived = false;
    // The names are set on a thread of their own, which keeps them off the main thread. Two calls
    // in a row show that the later name replaces the earlier one.
    std::thread worker([&] {
        CVUtils_ChangeCurrentThreadName("FWUpdateThread");
        CVUtils_ChangeCurrentThreadName("Backend Sync Thread");
        survived = true;
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        // Looked up at run time because older Windows versions lack this function, and importing
        // it would stop the program from loading there. Without it `seen` stays empty and the
        // comparison after the join fails.
        auto get = reinterpret_cast<GetThreadDescriptionFn>(
            reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
        PWSTR description = nullptr;
        if (get && SUCCEEDED(get(GetCurrentThread(), &description)) && description) {
            seen = description;
            // The system allocates the description, and the caller has to free it with LocalFree.
            LocalFree(description);
        }
    });
    // Both results are written by the worker, so they may be read only after the join.
    worker.join();
    CHECK(survived);
    CHECK(seen == L"Backend Sync Thread");
    // A null name must be accepted; returning from the call is the whole check.
    CVUtils_ChangeCurrentThreadName(nullptr);
}

// A key of this run under HKEY_CURRENT_USER, removed at the end.
const wchar_t kTestKey[] = L"Software\\CorvaneWinLayerTest";

void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value)
{
    HKEY h = nullptr;
    // Opens the key or creates it together with missing parents, so the callers need no separate
    // setup.
    RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    // The size is in bytes and includes the terminator: "Maker Inc." has 10 characters and gives
    // (10 + 1) * 2 = 22.
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   (DWORD)((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

void TestRegistryFactsAndInstallDir()
{
    std::wstring root = kTestKey;
    std::wstring bios = root + L"\\BIOS", version = root + L"\\CurrentVersion";
    SetString(bios, L"SystemManufacturer", L"Maker Inc.");
    SetString(version, L"ProductName", L"Windows 10 Pro");

    // Root and key paths are parameters, so the test can supply its own values under the current
    // user and leave the machine's keys alone.
    WinHostFacts facts = ReadWinHostFacts(HKEY_CURRENT_USER, bios, version);
    CHECK(facts.vendor == L"Maker Inc.");
    // SystemVersion has not been written yet: the missing value leaves the model empty and the
    // facts incomplete, without spoiling the others.
    CHECK(facts.model.empty());
    CHECK(facts.operatingSystem == L"Windows 10 Pro");
    CHECK(facts.architecture == L"64 bit");
    CHECK(!facts.Complete());
    SetString(bios, L"SystemVersion", std::wstring(600, L'm'));  // longer than any fixed buffer
    facts = ReadWinHostFacts(HKEY_CURRENT_USER, bios, version);
    CHECK(facts.model == std::wstring(600, L'm'));
    CHECK(facts.Complete());
    // Keys that do not exist give empty facts instead of an error.
    facts = ReadWinHostFacts(HKEY_CURRENT_USER, root + L"\\Missing", root + L"\\Missing");
    CHECK(facts.vendor.empty() && facts.operatingSystem.empty() && !facts.Complete());

    std::wstring v = GetWindowsVersionString();
    unsigned major = 0, minor = 0, build = 0;
    // A result of 3 means that all three numbers were found at the start of the text, in the order
    // major, minor, build.
    CHECK(swscanf(v.c_str(), L"%u.%u.%u ", &major, &minor, &build) == 3);
    CHECK(major >= 5);

    // Install directory: the registry's "Path" as stored, else the program's folder.
    std::wstring exeDir = SelfPath().substr(0, SelfPath().find_last_of(L'\\') + 1);
    CHECK(WinInstallDir(HKEY_CURRENT_USER, root + L"\\NoSuchProduct") == exeDir);
    CHECK(WinExecutableDir() == exeDir);
    SetString(root + L"\\Product", L"Path", L"D:\\Programs\\Corvane Updater\\");
    // This folder need not exist: the stored text comes back unchanged, its final backslash
    // included.
    CHECK(WinInstallDir(HKEY_CURRENT_USER, root + L"\\Product") == L"D:\\Programs\\Corvane Updater\\");

    // Deletes the key with its subkeys, so the next run again starts without SystemVersion.
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
}

void TestPowerRequest()
{
    // Compiled and callable; the device-tree re-enumeration is only linked
    // (wine does not implement it).
    PreventOSfromSleeping();
    // Taking the address makes the linker find the function without it ever being called.
    CHECK(&rescan_hardware_win32 != nullptr);
}

// The other side of the tests, run in the child process; the result becomes its exit code. 0 means
// that the mode did its work, 3 that the marker could not be written, 4 that the launch failed, 5
// that the mode is unknown and 6 that the resume failed.
int RunDummy(const std::wstring& mode)
{
    if (mode == L"sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"marker")
        return WriteFile(Env(L"CV_WIN_MARKER"), "ran") ? 0 : 3;
    if (mode == L"exit-holding" || mode == L"crash-holding" || mode == L"resume-holding") {
        // The installer inherits this value. Without the change it would start in the holder's
        // mode and launch yet another installer, instead of writing the marker.
        SetEnvironmentVariableW(L"CV_WIN_DUMMY", L"marker");
        // Uses the object that Process() refers to, because std::exit does not destroy local
        // objects and a local hand-over would get no chance to act.
        InstallerHandover& handover = InstallerHandover::Process();
        if (!handover.LaunchSuspended(Env(L"CV_WIN_INSTALLER")))
            return 4;
        // Written before any of the ways out below, since the parent finds the installer through
        // this file after the holder is gone.
        WriteFile(Env(L"CV_WIN_PIDFILE"), std::to_string(handover.ProcessId()));
        if (mode == L"crash-holding")
            TerminateProcess(GetCurrentProcess(), 3);
        if (mode == L"resume-holding")
            return handover.Resume() ? 0 : 6;
        std::exit(1);
    }
    return 5;
}

}  // namespace

int main()
{
    // Decided before anything else, so that a dummy neither makes a folder nor runs the tests,
    // which would start further dummies.
    std::wstring mode = Env(L"CV_WIN_DUMMY");
    if (!mode.empty())
        return RunDummy(mode);

    wchar_t tempDir[MAX_PATH];
    GetTempPathW(MAX_PATH, tempDir);
    // GetTempPathW ends its result with a backslash, so the name is appended directly. The process
    // id keeps runs that overlap apart.
    g_temp = std::wstring(tempDir) + L"cvwin" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(g_temp.c_str(), nullptr);

    struct {
        const char* name;
        void (*run)();
    } tests[] = {
        {"installer names", TestInstallerNames},
        {"terminate installers in this session only", TestTerminateInstallersInThisSessionOnly},
        {"suspended launch and resume", TestSuspendedLaunchAndResume},
        {"exit without hand-over", TestExitWithoutHandOverTerminatesTheInstaller},
        {"downloaded installer checks", TestDownloadedInstallerChecks},
        {"launch-at-login links", TestAutoStartLinks},
        {"memory-mapped file", TestMemoryMappedFile},
        {"balloons and frame filter", TestBalloonsAndFrameFilter},
        {"thread naming", TestThreadNaming},
        {"registry facts and install dir", TestRegistryFactsAndInstallDir},
        {"power request", TestPowerRequest},
    };
    // The tests run one after another in table order, as they share the environment variables and
    // the folder. A test counts as failed when the number of failed checks grew while it ran.
    for (const auto& t : tests) {
        int before = g_failed;
        t.run();
        std::printf("%s: %s\n", g_failed == before ? "ok" : "FAILED", t.name);
    }
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    std::fflush(stdout);
    // The exit code tells the calling script about failures, so it need not read the printed
    // lines.
    return g_failed == 0 ? 0 : 1;
}
