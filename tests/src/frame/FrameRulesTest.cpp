// The rules of the main frame that need no window: which devices an update
// file fits, the product names of the device selection, which update
// statuses end a command-line update, reading an update file whole, and the
// progress line a person watches.
#include "app/CommandLineProgress.h"
#include "app/MemoryMappedFile.h"
#include "app/UpdateFileMatch.h"
#include "usb/FWUpdateStatus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace UpdateFileMatch;

TEST(UpdateFileMatch, DfuFileNames)
{
    // Letter case in the file name does not matter, but the name needs a separator, '-' or '_',
    // right after the product word: "tolvanx.dfu" and "tolvan.dfu" both fail. For product id 0x03
    // the two flags decide, so "vorn-1.dfu" fits with pellow set and not with pellowHD. Id 0x8000
    // takes no DFU file here, though some package targets fit it.
    struct Case {
        const char* file;
        unsigned pid;
        bool pellow, pellowHD;
        bool fits;
    } cases[] = {
        {"tolvan-2.1.dfu", 0x23, false, false, true},
        {"Tolvan_x.dfu", 0x23, false, false, true},
        {"TRISK-3.dfu", 0x23, false, false, true},
        {"tolvanx.dfu", 0x23, false, false, false},
        {"tolvan.dfu", 0x23, false, false, false}, // the prefix keeps the suffix
        {"tolvan-2.1.dfu", 0x43, false, false, false},
        {"bigtolvan-1.dfu", 0x44, false, false, true},
        {"quennel_a-1.dfu", 0x43, false, false, true},
        {"vorn-1.dfu", 0x03, true, false, true},
        {"vorn-1.dfu", 0x03, false, true, false},
        {"vornhd-1.dfu", 0x03, false, true, true},
        {"pellowhd-1.dfu", 0x03, true, false, false},
        {"tolvan-2.1.dfu", 0x8000, false, false, false},
        {"ostrel-1.dfu", 0x53, false, false, false}, // no other device fits a DFU file
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fits, DfuPrefixFits(c.pid, c.pellow, c.pellowHD, DfuFilePrefix(c.file)))
            << c.file << " on 0x" << std::hex << c.pid;
}

TEST(UpdateFileMatch, PackageTargets)
{
    // Unlike DFU prefixes, targets are compared with their case. An empty target is no wildcard:
    // it fits 0x13 and 0x8000 but not 0x23. Id 0x03 is split by pellowHD, so "pellow" and
    // "pellow-hd" never fit the same device.
    struct Case {
        const char* target;
        unsigned pid;
        bool pellowHD;
        bool fits;
    } cases[] = {
        {"trisk", 0x23, false, true},    {"trisk", 0x8000, false, true},  {"trisk", 0x40, false, false},
        {"trisk+", 0x40, false, true},   {"trisk+", 0x41, false, true},   {"trisk+", 0x8000, false, false},
        {"ostrel", 0x53, false, true},   {"ostrel", 0x54, false, true},   {"ostrel", 0x8000, false, false},
        {"", 0x13, false, true},         {"", 0x8000, false, true},       {"", 0x23, false, false},
        {"pellow", 0x03, false, true},   {"pellow", 0x03, true, false},   {"pellow-hd", 0x03, true, true},
        {"pellow-hd", 0x03, false, false}, {"dobbin", 0x33, false, true}, {"trisk", 0x03, false, false},
        {"Trisk", 0x23, false, false}, // case matters
        {"sorrelin", 0x50, false, true}, {"fennick", 0x4B, false, true},  {"marlet", 0x48, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fits, TargetFits(c.target, c.pid, c.pellowHD)) << '"' << c.target << "\" on 0x" << std::hex << c.pid;
}

// TargetFits() returns false both for a wrong device and for a misspelt target; IsKnownTarget()
// tells the two apart. The trailing space in "trisk " shows that names are not trimmed.
TEST(UpdateFileMatch, AnUnknownTargetFitsNoDevice)
{
    EXPECT_TRUE(IsKnownTarget(""));
    EXPECT_TRUE(IsKnownTarget("pellow-hd"));
    for (const char* target : {"Tolvan", "gizmo", "trisk ", "TRISK"}) {
        EXPECT_FALSE(IsKnownTarget(target)) << target;
        for (unsigned pid : {0x03u, 0x13u, 0x23u, 0x33u, 0x40u, 0x53u, 0x8000u})
            EXPECT_FALSE(TargetFits(target, pid, false)) << target << " on 0x" << std::hex << pid;
    }
}

TEST(UpdateFileMatch, ProductNames)
{
    // Starts as false so that the first check proves the call sets it. It is still true when the
    // unknown id is looked up, which proves that the call clears it too. The pointer may be left
    // out.
    bool recognised = false;
    EXPECT_EQ("VORN HD", ProductName(0x03, true, &recognised));
    EXPECT_TRUE(recognised);
    EXPECT_EQ("VORN", ProductName(0x03, false));
    EXPECT_EQ("Tolvan", ProductName(0x23, false));
    EXPECT_EQ("Unknown - recovery mode", ProductName(0x8000, false));
    EXPECT_EQ("0x77: Unrecognized device", ProductName(0x77, false, &recognised));
    EXPECT_FALSE(recognised);
}

TEST(UpdateFileMatch, EveryTerminalStatusEndsAnUpdate)
{
    EXPECT_FALSE(IsTerminalUpdateStatus(e_none));
    // A finished backup is not an end, since the update itself still follows. Ending here would
    // stop a command-line run before any firmware is written.
    for (int s : {e_fw_backup_in_progress, e_fw_backup_complete, e_fw_update_in_progress})
        EXPECT_FALSE(IsTerminalUpdateStatus(s)) << s;
    EXPECT_TRUE(IsTerminalUpdateStatus(e_fw_update_complete));
    EXPECT_FALSE(IsFailedUpdateStatus(e_fw_update_complete));
    // Each failure must also be terminal, or a command-line update would go on waiting after it.
    // Completion is the one status here that is terminal without being a failure.
    for (int s : {e_fw_backup_failed, e_fw_update_failed, e_fw_internet_connection_error, e_fw_server_download_error,
                  e_fw_device_failed_to_start_before_update, e_no_session}) {
        EXPECT_TRUE(IsTerminalUpdateStatus(s)) << s;
        EXPECT_TRUE(IsFailedUpdateStatus(s)) << s;
    }
}

class UpdateFileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/update-file.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    // Returns the full path, so a call can be nested directly in errorOf() or in a constructor.
    std::string write(const char* name, const std::string& bytes)
    {
        const std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }
    // Opens the file and returns the text the constructor throws as a plain C string, or "" if it
    // opened. Any other exception type passes through and fails the test.
    static std::string errorOf(const std::string& path)
    {
        try {
            MemoryMappedFile file(wxString::FromUTF8(path));
        } catch (const char* text) {
            return text;
        }
        return "";
    }
    std::string dir;
};

TEST_F(UpdateFileRead, WholeFileAndItsErrors)
{
    // The explicit length of 26 is needed: without it the string would stop at the embedded zero,
    // after 14 bytes, and the test would not show that reading goes past it.
    const std::string bytes("PK\x03\x04 a package\0with a zero", 26);
    MemoryMappedFile file(wxString::FromUTF8(write("a.cvz", bytes)));
    ASSERT_EQ(bytes.size(), file.GetLength());
    EXPECT_EQ(bytes, std::string((const char*)file.GetView(), file.GetLength()));

    // The size is asked for before the file is opened, so a missing file gives the size error and
    // not the open error. An empty file gets past that step and fails at the mapping.
    EXPECT_EQ("Cannot determine size of file", errorOf(dir + "/missing.cvz"));
    EXPECT_EQ("Cannot mmap file", errorOf(write("empty.cvz", "")));
    // 4 GiB and more (a sparse file): refused before anything is read.
    const std::string big = dir + "/big.cvz";
    // 4 << 30 is 4294967296, one more than 32 bits can hold; cut to 32 bits it would read as 0.
    // truncate() extends the one-byte file without writing the data.
    ASSERT_EQ(0, truncate(write("big.cvz", "x").c_str(), (off_t)(4ull << 30)));
    EXPECT_EQ("Cannot determine size of file", errorOf(big));
    // Root can open a file whatever its mode, so the check would fail there and is left out.
    if (geteuid() != 0) {
        const std::string locked = write("locked.cvz", "data");
        chmod(locked.c_str(), 0);
        EXPECT_EQ("Cannot open file", errorOf(locked));
    }
}

TEST(CommandLineProgressLine, BarPercentAndStep)
{
    // The bar has 30 cells, so 50 % fills 15. Values are clamped to 0..100 (140 shows as 100, -3
    // as 0), the number is padded to three columns, and an empty step leaves no trailing blanks.
    EXPECT_EQ("[..............................]   0%", CommandLineProgress::FormatLine(0, ""));
    EXPECT_EQ("[###############...............]  50%  Writing firmware",
              CommandLineProgress::FormatLine(50, "Writing firmware"));
    EXPECT_EQ("[##############################] 100%", CommandLineProgress::FormatLine(140, ""));
    EXPECT_EQ("[..............................]   0%", CommandLineProgress::FormatLine(-3, ""));
}

TEST(CommandLineProgressLine, StepsInPlainWords)
{
    // The "e_" is dropped, underscores become spaces and the first letter is raised, while "dfu"
    // comes out as "DFU". The idle action gives an empty text, which FormatLine() then leaves off.
    EXPECT_EQ("Write DFU firmware", CommandLineProgress::StepText("e_write_dfu_firmware"));
    EXPECT_EQ("Check if headset attached", CommandLineProgress::StepText("e_check_if_headset_attached"));
    EXPECT_EQ("", CommandLineProgress::StepText("e_action_none"));
    EXPECT_EQ("", CommandLineProgress::StepText(""));
}

TEST(CommandLineProgressLine, OneLinePerStepWhenNotATerminal)
{
    char* text = nullptr;
    size_t size = 0;
    // The buffer and its size are dependable only after a flush or close, so the text is read
    // after fclose(). The inner block ends the progress object first, while its stream is still
    // open. The buffer is the caller's to free.
    FILE* out = open_memstream(&text, &size);
    {
        CommandLineProgress progress(out, false);
        progress.Update(1, "Backing up settings");
        // Same step with a new percentage: no line is written, so the output keeps the 1 % at
        // which the step began.
        progress.Update(2, "Backing up settings");
        progress.Update(40, "Writing firmware");
        progress.Finish(true, "");
    }
    fclose(out);
    EXPECT_EQ("Update: Backing up settings (1%)\nUpdate: Writing firmware (40%)\nUpdate finished\n", std::string(text));
    free(text);
}
