// The ADK2 family's serial flash on simulated headsets of the profiles that
// have one: images written to the partitions and accepted by the device's
// own checksum check, the version and partition files read back, the
// "SerialFlash" and "Logging" sections made from a device and applied to
// it, and failures that leave the device ready for the next attempt.
//
// Every expected checksum here comes from the simulator (the device's
// computation), never from the program's own code.
#include "ConfigSimFixture.h"

#include "net/Backend.h"
#include "CVDeviceProgressCallbackHandler.h"
#include "net/CVPackage.h"
#include "config/SerialFlashFiles.h"
#include "StubHttpServer.h"
#include "TempHome.h"
#include "ZipFixture.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// The key that shows whether the partitions are mounted: it holds kMounted when they are and the
// single word 0 after a write the device rejected.
constexpr uint16_t kPriorityKey = 0x25E6;
const std::vector<uint16_t> kMounted = {0x1000, 0x0000, 0x1001};

// Partition data the way a device holds it, and the checksum bytes its
// header carries: the device's checksum over the data with the two bytes
// of every 16-bit word exchanged, stored c1 c0 c3 c2.
Bytes deviceChecksum(const Bytes& data)
{
    // Works on a copy, so the caller's data keeps its order. With an odd size the last byte has no
    // partner and stays where it is.
    Bytes swapped(data);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    const uint32_t v = usbsim::hidsfuChecksum(swapped);
    // For example, the checksum 0x11223344 is stored as 33 44 11 22.
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 24),
            static_cast<uint8_t>(v >> 16)};
}

// Test data that differs by seed and position. i * 31 alone would repeat every 256 bytes; the i >>
// 9 term shifts each further 512 bytes by one, so blocks written twice or in the wrong place show
// up. With seed 1, byte 0 is 7 and byte 512 is 8.
Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return b;
}

// A ".xuvbin" file: a header of the device's form, then the data.
Bytes xuvbin(const Bytes& data)
{
    // The header is 140 bytes: 8 of magic, 128 of filler and 4 of checksum at offset 136.
    Bytes image(140, 0);
    memcpy(image.data(), "sf_rfd1u", 8);
    // The filler counts up, so a header byte that gets lost or moved in conversion changes the
    // image.
    for (size_t i = 8; i < 136; ++i)
        image[i] = static_cast<uint8_t>(i);
    // The checksum covers the data only, not the header; empty data gives a valid file of just 140
    // bytes.
    const Bytes crc = deviceChecksum(data);
    std::copy(crc.begin(), crc.end(), image.begin() + 136);
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

// A ".xuv" text of the same image: one 15-character record per word.
std::string xuvText(const Bytes& image)
{
    std::string text;
    char record[32];
    // The address counts words, not bytes: the data behind the 140-byte header starts at @000046.
    // An odd last byte has no record, so images given to this function need an even size.
    for (size_t i = 0; i + 1 < image.size(); i += 2) {
        // The first byte is printed in upper case and the second in lower case, so the parser has
        // to accept both. The first record of an image reads "@000000   7366".
        snprintf(record, sizeof record, "@%06x   %02X%02x\n", static_cast<unsigned>(i / 2 & 0xFFFFFF), image[i],
                 image[i + 1]);
        text += record;
    }
    return text;
}

// Two lower-case digits per byte in storage order, the form the crc32sum attribute and the MD5
// texts are compared in.
std::string hex(const Bytes& b)
{
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Without indent and line breaks the element prints as one line, so tests can compare the whole
// text at once.
std::string xmlText(const TiXmlElement& element)
{
    TiXmlPrinter printer;
    printer.SetIndent("");
    printer.SetLineBreak("");
    element.Accept(&printer);
    return printer.CStr();
}

std::unique_ptr<TiXmlElement> parse(const std::string& xml)
{
    TiXmlDocument doc;
    doc.Parse(xml.c_str());
    EXPECT_FALSE(doc.Error()) << xml;
    // The document owns its root and dies on return, so the caller gets a clone of its own.
    // Without a root element the result is null.
    return std::unique_ptr<TiXmlElement>(doc.RootElement() ? doc.RootElement()->Clone()->ToElement() : nullptr);
}

std::string serialFlashXml(const std::string& partitions)
{
    return "<SerialFlash><majorVersion>1</majorVersion><minorVersion>0</minorVersion><Partitions>" + partitions +
           "</Partitions></SerialFlash>";
}

// bytes is the size of the file behind the URL, which for a ".xuvbin" includes the 140-byte
// header. more goes into the URL tag unchanged and so has to begin with a space.
std::string partitionXml(int slot, const std::string& url, size_t bytes, const std::string& more = "")
{
    return "<Partition slot=\"" + std::to_string(slot) + "\"><URL bytes=\"" + std::to_string(bytes) + "\"" + more +
           ">" + url + "</URL></Partition>";
}

// Progress as reported; the erase pacer reports from a thread of its own.
class Progress : public CVDeviceProgressCallbackHandler {
public:
    void ReportProgress(float percent) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(percent);
    }
    std::vector<float> values()
    {
        // Hands out a copy made under the lock, so the caller can go through it while reports
        // still come in.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::vector<float> m_values;
};

} // namespace

class ADK2SerialFlashSimTest : public ConfigSimTest {
protected:
    // Plugs in a headset by profile name and keeps its serial-flash model for fault injection. It
    // may be called again within a test to start over with a newly plugged device. A failed ASSERT
    // in here ends only this helper, not the test that called it.
    void plugFlash(const char* name = "Fennick")
    {
        plug(profiles::byName(name), "Corvane_00025B0A1B2C", usbsim::HidFamily::Bulk);
        sfu = device->model<usbsim::HidsfuModel>();
        ASSERT_TRUE(adk2()->HasSerialFlash(""));
    }
    // Read directly from the simulated device's store, so the result does not depend on the
    // program's own reading code.
    Bytes partition(int slot) const { return device->store().get(usbsim::HidsfuModel::partitionName(slot)); }
    // The four checksum bytes the device keeps beside the partition, in the order deviceChecksum()
    // returns them.
    Bytes signature(int slot) const
    {
        return device->store().get(usbsim::HidsfuModel::partitionName(slot) + ".sig");
    }
    // What the device holds in a partition passes its own check.
    void expectVerified(int slot, const Bytes& data)
    {
        EXPECT_EQ(partition(slot), data) << "slot " << slot;
        EXPECT_EQ(signature(slot), deviceChecksum(data)) << "slot " << slot;
        // This is the outcome of the device's latest check, whichever slot that was for; only the
        // two comparisons above are tied to the slot.
        EXPECT_TRUE(sfu->lastVerifyOk());
    }
    void expectMounted() { EXPECT_EQ(deviceWords(kPriorityKey), kMounted); }

    std::shared_ptr<usbsim::HidsfuModel> sfu;
};

TEST_F(ADK2SerialFlashSimTest, XuvAndXuvbinImagesAreWrittenAndPassTheDevicesCheck)
{
    for (const char* name : {"Fennick", "MiniTolvan"}) {
        SCOPED_TRACE(name);
        plugFlash(name);
        // Data sizes around the 1018-byte write commands; odd sizes only
        // where a ".xuvbin" can have them.
        const Bytes data0 = pattern(3 * 1018 + 2, 1), data1 = pattern(2 * 1018 + 1, 2);

        // Text made from data0 has to convert back to the same bytes as the binary form. Its
        // records hold whole words, so data0 has an even size, 3056 bytes, while data1 with 2037
        // goes in as a binary image.
        const std::string xuv = xuvText(xuvbin(data0));
        unsigned char* image = nullptr;
        unsigned long imageLength = 0;
        ASSERT_TRUE(ADK2Config::CreateXuvBin(reinterpret_cast<const unsigned char*>(xuv.data()), xuv.size(), image,
                                             imageLength));
        // CreateXuvBin leaves the array to its caller, so it is owned here before any later
        // assertion can leave the test.
        std::unique_ptr<unsigned char[]> owned(image);
        EXPECT_EQ(Bytes(image, image + imageLength), xuvbin(data0));

        Progress progress;
        wxString error;
        ASSERT_TRUE(adk2()->LoadXuvBin(0, image, imageLength, &progress, error)) << error;
        EXPECT_EQ(error, "");
        expectVerified(0, data0);
        expectMounted();
        const std::vector<float> reported = progress.values();
        ASSERT_FALSE(reported.empty());
        // The last report has to be the full 100, and no report may lie outside 0 to 100.
        EXPECT_EQ(reported.back(), 100.0f);
        for (float v : reported)
            EXPECT_TRUE(v >= 0 && v <= 100) << v;

        Bytes file = xuvbin(data1);
        // Progress is optional: this write and the erase below pass null.
        ASSERT_TRUE(adk2()->LoadXuvBin(1, file.data(), file.size(), nullptr, error)) << error;
        expectVerified(1, data1);
        expectVerified(0, data0); // the other partition untouched
        expectMounted();
        // A finished session brings the headset back from its update mode to normal operation.
        EXPECT_EQ(device->mode(), usbsim::Mode::HCI);

        // The configuration sees the key as the device holds it.
        EXPECT_EQ(readKey(e_psKey_PartitionPriorities), bytesOf(kMounted));

        // Erasing empties the one slot, and the partitions are mounted again afterwards, as after
        // a write.
        ASSERT_TRUE(adk2()->EraseSerialFlashPartition(1, nullptr, error)) << error;
        EXPECT_TRUE(partition(1).empty());
        expectMounted();
    }
}

// Nothing that cannot be written as meant reaches the device: no USB
// traffic, partitions still mounted, the old content in place.
TEST_F(ADK2SerialFlashSimTest, ImagesThatCannotBeWrittenAsMeantAreRefusedBeforeAnyTraffic)
{
    plugFlash();
    const Bytes before = partition(0);
    Bytes good = xuvbin(pattern(500, 3));
    Bytes damaged = good;
    // Offset 200 lies behind the 140-byte header, so one data bit changes while the stored
    // checksum stays the same.
    damaged[200] ^= 0x40;
    // A well-formed header with nothing after it; its checksum matches, so only the missing data
    // can be the reason to refuse it.
    Bytes headerOnly = xuvbin({});
    // Each row names one defect and the exact error text it has to give; the other arguments in
    // the row are acceptable, so that no other check can answer first.
    const struct {
        const char* what;
        unsigned long slot;
        unsigned char* image;
        unsigned long length;
        const char* error;
    } cases[] = {
        {"null", 0, nullptr, 640, "ipXuvBin is NULL!"},
        {"shorter than its header", 0, good.data(), 139, "xuvbin image of 139 bytes is shorter than its 140-byte header"},
        {"no data: would erase", 0, headerOnly.data(), 140, "Serial-flash partition 0 has no data or no 140-byte header"},
        {"slot 2", 2, good.data(), good.size(), "Serial-flash partition slot 2 does not exist"},
        {"checksum mismatch", 0, damaged.data(), damaged.size(),
         "Serial-flash partition 0 data doesn't match its header checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The bus counts every call, so an unchanged count shows that the refusal came before the
        // device was touched.
        const uint64_t calls = bus.calls();
        wxString error;
        EXPECT_FALSE(adk2()->LoadXuvBin(c.slot, c.image, c.length, nullptr, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(bus.calls(), calls) << "no USB traffic";
    }
    wxString error;
    EXPECT_FALSE(adk2()->EraseSerialFlashPartition(7, nullptr, error));
    EXPECT_EQ(error, "Serial-flash partition slot 7 does not exist");
    // An empty list of partitions counts as a failure, not as a write with nothing to do.
    EXPECT_FALSE(adk2()->WriteSerialFlashPartitions({}, nullptr, error));
    EXPECT_EQ(partition(0), before);
    expectMounted();
}

// A failed session is tried once more; when the device keeps refusing, both
// failures are told and the next good write puts everything right.
TEST_F(ADK2SerialFlashSimTest, FailedWritesAreRetriedOnceAndLeaveTheDeviceRecoverable)
{
    plugFlash();
    const Bytes data = pattern(4000, 4);
    Bytes file = xuvbin(data);

    // The device drops off the bus in the middle of writing the data and
    // comes straight back: the second session succeeds.
    wxString error;
    // A first write without faults shows where in a session the second data command falls. The
    // same position is then used to break the next session, which works because both sessions make
    // the same calls for the same file.
    const uint64_t start = bus.calls();
    ASSERT_TRUE(adk2()->LoadXuvBin(0, file.data(), file.size(), nullptr, error)) << error;
    uint64_t secondWrite = 0; // calls into a session until its second data command
    int writes = 0;
    // Data commands are the 1023-byte interrupt writes with 3 in byte 1. The count stops at the
    // second, so the unplug comes when part of the data is already on the device.
    for (const usbsim::CallRecord& r : bus.transcript())
        if (r.seq > start && r.call == "usb_interrupt_write" && r.data.size() == 1023 && r.data[1] == 3 &&
            ++writes == 2) {
            // Kept relative to the start: if the session began after call 100 and the command was
            // call 130, this is 30, and the fault is set 30 calls from then.
            secondWrite = r.seq - start;
            break;
        }
    ASSERT_NE(secondWrite, 0u);
    device->faults().unplugAtCall = bus.calls() + secondWrite;
    // With 0 the device is back immediately after the unplug, so the second attempt finds it.
    device->faults().replugAfterMs = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(adk2()->LoadXuvBin(0, file.data(), file.size(), nullptr, error));
    const std::string log = testing::internal::GetCapturedStderr();
    // The fault resets itself to 0 when it fires. Without this check a wrong call number would let
    // the test pass with no failure at all.
    EXPECT_EQ(device->faults().unplugAtCall, 0u) << "the fault fired";
    // The call succeeds and still reports the first attempt's failure in error; the missing "2x"
    // shows that the second attempt did not fail.
    EXPECT_EQ(error.rfind("UsbApiWriteSerialFlashPartitions failed, ", 0), 0u) << error;
    EXPECT_EQ(error.Find("2x"), wxNOT_FOUND);
    EXPECT_NE(log.find(error.ToStdString()), std::string::npos) << log;
    expectVerified(0, data);
    expectMounted();
    // Ends the automatic replug; the last part of the test needs a device that stays away.
    device->faults().replugAfterMs = -1;

    // The device rejects every image: false, partitions left unmounted.
    sfu->faults().verifyMismatch = true;
    error.clear();
    EXPECT_FALSE(adk2()->LoadXuvBin(0, file.data(), file.size(), nullptr, error));
    const std::string status = UsbApiStatusString(e_usbapi_sfu_validation_error);
    // The texts of both attempts follow each other directly, the first without a count and the
    // second with "2x".
    EXPECT_EQ(error, "UsbApiWriteSerialFlashPartitions failed, " + status +
                         "UsbApiWriteSerialFlashPartitions failed 2x, " + status);
    // The single word 0 means unmounted: a rejected image must not come into use.
    EXPECT_EQ(deviceWords(kPriorityKey), std::vector<uint16_t>{0});

    // Recovery: the next write from wherever the device was left.
    sfu->faults().verifyMismatch = false;
    error.clear();
    // Other content and another length than before, so that data left from the earlier write
    // cannot pass for this one.
    const Bytes other = pattern(1500, 5);
    file = xuvbin(other);
    EXPECT_TRUE(adk2()->LoadXuvBin(0, file.data(), file.size(), nullptr, error)) << error;
    expectVerified(0, other);
    expectMounted();

    // No device at all.
    device->unplug();
    error.clear();
    EXPECT_FALSE(adk2()->LoadXuvBin(0, file.data(), file.size(), nullptr, error));
    EXPECT_NE(error.Find("UsbApiWriteSerialFlashPartitions failed 2x, "), wxNOT_FOUND) << error;
}

TEST_F(ADK2SerialFlashSimTest, VersionAndPartitionFilesAreReadFromTheDevice)
{
    plugFlash();
    const profiles::FlashPartition& audio = profile->partitions.at(0);
    const profiles::FlashPartition& callerId = profile->partitions.at(1);

    std::map<const char*, wxString> info;
    ASSERT_TRUE(adk2()->GetSerialFlashInfo(&info));
    // The version text is cut to its first 29 characters.
    EXPECT_EQ(info[SerialFlashv10::kVersionDatFile], profile->serialFlashVersion.substr(0, 29));
    char asset[16];
    // Only the low byte of the asset ID and the first three MD5 bytes are shown: ID 0x011A with an
    // MD5 beginning AB CD EF gives "1a abcdef".
    snprintf(asset, sizeof asset, "%02x %02x%02x%02x", audio.assetId & 0xFF, audio.md5[0], audio.md5[1],
             audio.md5[2]);
    EXPECT_EQ(info[SerialFlashv10::kPartition0ConfigFile], asset);
    EXPECT_EQ(device->mode(), usbsim::Mode::HCI);

    const char* md5 = nullptr;
    ASSERT_TRUE(adk2()->ReadCallerIDMD5Sum(&md5));
    // The text is allocated for the caller, who has to delete it as an array.
    std::unique_ptr<const char[]> ownedMd5(md5);
    EXPECT_EQ(std::string(md5), hex(Bytes(callerId.md5, callerId.md5 + 16)));

    // Files of the wrong size, too big for their buffer, or missing.
    const Bytes config = device->store().get("sffile.partition0.config");
    // Two wrong sizes: one byte short of the real file, and 41 bytes.
    for (const Bytes& replaced : {Bytes(config.begin(), config.end() - 1), Bytes(41, 'x')}) {
        SCOPED_TRACE(replaced.size());
        // Both files are replaced, because the calls below read the audio partition's file as well
        // as the caller ID's.
        device->store().set("sffile.partition0.config", replaced);
        device->store().set("sffile.partition1.config", replaced);
        info.clear();
        // The failures are expected to write to stderr; the text is captured and dropped to keep
        // it out of the test output.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(adk2()->GetSerialFlashInfo(&info));
        EXPECT_EQ(info[SerialFlashv10::kPartition0ConfigFile], "");
        EXPECT_EQ(adk2()->GetSerialFlashXML(), nullptr);
        // Set back to null so that the check below shows a failed call leaves no text behind. The
        // first text still belongs to ownedMd5.
        md5 = nullptr;
        EXPECT_FALSE(adk2()->ReadCallerIDMD5Sum(&md5));
        EXPECT_EQ(md5, nullptr);
        testing::internal::GetCapturedStderr();
    }
    // Now the file is missing altogether, which gives no section, the same as a file of the wrong
    // size.
    device->store().erase("sffile.partition0.config");
    testing::internal::CaptureStderr();
    EXPECT_EQ(adk2()->GetSerialFlashXML(), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST_F(ADK2SerialFlashSimTest, SerialFlashSectionFromTheDeviceAppliesBackWithoutWriting)
{
    plugFlash("MiniTolvan");
    const profiles::FlashPartition& audio = profile->partitions.at(0);
    char assetId[8];
    // At least two upper-case digits, as the section writes the ID, unlike the lower-case MD5.
    snprintf(assetId, sizeof assetId, "%02X", audio.assetId);
    const std::string md5 = hex(Bytes(audio.md5, audio.md5 + 16));

    // The dial entry follows the speed dial mode, not the flash: stored number gives id 7 and
    // voice dial gives E. Each mode therefore needs its own section.
    for (bool storedNumber : {false, true}) {
        ASSERT_TRUE(config->SetSpeedDialMode(storedNumber ? CSRConfig::e_speedDialStoredNumber
                                                          : CSRConfig::e_speedDialVoiceDial));
        std::unique_ptr<TiXmlElement> section(adk2()->GetSerialFlashXML());
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(xmlText(*section),
                  "<SerialFlash><majorVersion>" + std::to_string(audio.major) + "</majorVersion><minorVersion>" +
                      std::to_string(audio.minor) + "</minorVersion><MyCorvaneApps><MyCorvaneApp id=\"" + assetId +
                      "\" type=\"audio\" /><MyCorvaneApp id=\"" + (storedNumber ? "7" : "E") +
                      "\" type=\"dial\" /></MyCorvaneApps><Partitions><Partition slot=\"0\"><Type>DefaultAudio</Type>"
                      "<AssetID>" + assetId + "</AssetID><AssetMD5Sum>" + md5 +
                      "</AssetMD5Sum></Partition></Partitions></SerialFlash>");

        // The section names no image: applying it writes nothing.
        const Bytes before = partition(0);
        // Comparing the partition alone would miss a rewrite with the same bytes, so the number of
        // requests has to stay the same as well.
        const int erasesBefore = requests();
        wxString error;
        testing::internal::CaptureStderr();
        // No package, backend or progress is given: a section without image URLs has nothing to
        // fetch, and applying it is a success.
        EXPECT_TRUE(adk2()->LoadSerialFlashXML(*section, nullptr, nullptr, nullptr, error));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, "");
        EXPECT_NE(log.find("LoadSerialFlashXML: No partitions to load."), std::string::npos);
        EXPECT_NE(log.find("warning: Unexpected Serial Flash version"), std::string::npos) << "profile has 1.3";
        EXPECT_EQ(partition(0), before);
        EXPECT_EQ(requests(), erasesBefore);
    }
}

TEST_F(ADK2SerialFlashSimTest, SerialFlashSectionWritesPackageImagesToTheDevice)
{
    plugFlash();
    // The two sizes are even and odd, and the second is smaller than one 1018-byte write command.
    const Bytes audio = pattern(5000, 6), callerId = pattern(777, 7);
    ZipFixture zip;
    zip.Write("pkg/CvzManifest.xml", "<m version=\"1\"><dfu>fw.dfu</dfu></m>");
    zip.Write("pkg/fw.dfu", "dfu");
    // The ".xuvbin" brings its checksum in its header. The ".xuvdata" is bare data, so its
    // checksum has to come from the crc32sum attribute in the section.
    zip.Write("pkg/audio.xuvbin", str(xuvbin(audio)));
    zip.Write("pkg/caller.xuvdata", str(callerId));
    std::vector<unsigned char> archive = zip.Zip("-r", "pkg");
    CVPackage package;
    ASSERT_TRUE(package.Open(archive.data(), static_cast<unsigned int>(archive.size())));

    // Both images come out of the package by the last part of their URL, whatever stands before
    // it. No backend is passed, so a download could not supply them.
    const std::string xml = serialFlashXml(
        partitionXml(0, "https://cdn.example/x/audio.xuvbin", audio.size() + 140) +
        partitionXml(1, "file://PWD_REPLACE/caller.xuvdata", callerId.size(),
                     " crc32sum=\"" + hex(deviceChecksum(callerId)) + "\""));
    Progress progress;
    wxString error;
    // The parsed element is a temporary that lives until the call has returned, so
    // LoadSerialFlashXML must not keep a reference to it.
    ASSERT_TRUE(adk2()->LoadSerialFlashXML(*parse(xml), &package, nullptr, &progress, error)) << error;
    EXPECT_EQ(error, "");
    expectVerified(0, audio);
    expectVerified(1, callerId);
    expectMounted();
    EXPECT_EQ(progress.values().back(), 100.0f);

    // One bad partition: nothing at all is written.
    sfu->faults() = usbsim::HidsfuFaults();
    const Bytes audioBefore = partition(0);
    const uint64_t calls = bus.calls();
    error.clear();
    // The first partition is fine and the second has an unsupported extension. All partitions have
    // to be checked before the first one is written, or slot 0 would change here.
    EXPECT_FALSE(adk2()->LoadSerialFlashXML(
        *parse(serialFlashXml(partitionXml(0, "audio.xuvbin", audio.size() + 140) +
                              partitionXml(1, "caller.bin", callerId.size()))),
        &package, nullptr, nullptr, error));
    EXPECT_EQ(error, "LoadSerialFlashXML: Unsupported xuv file format (only .xuvbin and .xuvdata)");
    EXPECT_EQ(bus.calls(), calls);
    EXPECT_EQ(partition(0), audioBefore);
}

TEST_F(ADK2SerialFlashSimTest, SerialFlashSectionDownloadsImagesOverHttpOnly)
{
    plugFlash();
    TempHome home;
    StubHttpServer server;
    Backend backend(home.Path(), nullptr, "1.0");
    const Bytes data = pattern(3000, 8);
    const std::string url = server.BaseUrl() + "/sf/audio.xuvdata";
    // Computed from the good data, so the damaged reply fails this check and the good one passes.
    const std::string crc = " crc32sum=\"" + hex(deviceChecksum(data)) + "\"";

    // A damaged first download is fetched once more.
    Bytes damaged = data;
    damaged[7] ^= 1;
    // The replies are served in this order, one per request.
    server.SetReplies("/sf/audio.xuvdata", {StubReply::Status(200, str(damaged)), StubReply::Status(200, str(data))});
    wxString error;
    ASSERT_TRUE(
        adk2()->LoadSerialFlashXML(*parse(serialFlashXml(partitionXml(0, url, data.size(), crc))), nullptr, &backend,
                                   nullptr, error))
        << error;
    // As with a retried write, success does not clear the text of the first failure.
    EXPECT_EQ(error, "LoadSerialFlashXML: Downloaded xuvbin or xuvdata doesn't match crcSum, ");
    expectVerified(0, data);
    EXPECT_EQ(server.RequestCount(), 2u);

    // Damaged twice: the exact story, nothing written.
    server.SetReply("/sf/audio.xuvdata", StubReply::Status(200, str(damaged)));
    // From here on each attempt is aimed at slot 1. Its content and the call count are taken once,
    // and the rest of the test is measured against them.
    const Bytes slot1 = partition(1);
    const uint64_t calls = bus.calls();
    error.clear();
    EXPECT_FALSE(adk2()->LoadSerialFlashXML(*parse(serialFlashXml(partitionXml(1, url, data.size(), crc))), nullptr,
                                            &backend, nullptr, error));
    EXPECT_EQ(error, "LoadSerialFlashXML: Downloaded xuvbin or xuvdata doesn't match crcSum, Downloaded xuvbin or "
                     "xuvdata doesn't match crcSum, URL = " +
                         url);
    EXPECT_EQ(bus.calls(), calls);
    // The URL's user name and password stay out of the error text.
    std::string withCredentials = url;
    // Puts the credentials directly after the "//" of the URL. The text expected below ends with
    // the plain URL.
    withCredentials.insert(withCredentials.find("//") + 2, "alice:s3cret@");
    error.clear();
    EXPECT_FALSE(adk2()->LoadSerialFlashXML(
        *parse(serialFlashXml(partitionXml(1, withCredentials, data.size(), crc))), nullptr, &backend, nullptr, error));
    EXPECT_EQ(error, "LoadSerialFlashXML: Downloaded xuvbin or xuvdata doesn't match crcSum, Downloaded xuvbin or "
                     "xuvdata doesn't match crcSum, URL = " +
                         url);
    EXPECT_EQ(bus.calls(), calls);

    // Longer than announced: the download stops at the announced size.
    server.SetReply("/sf/audio.xuvdata", StubReply::Status(200, str(data) + "tail"));
    error.clear();
    EXPECT_FALSE(adk2()->LoadSerialFlashXML(*parse(serialFlashXml(partitionXml(1, url, data.size(), crc))), nullptr,
                                            &backend, nullptr, error));
    EXPECT_NE(error.Find("more than 3000 bytes"), wxNOT_FOUND) << error;

    // Local files are never read on a settings document's word.
    const std::string local = home.Path() + "/secret.xuvdata";
    // The file exists and has the right size and checksum, which leaves the URL's scheme as the
    // only reason to refuse it.
    WriteFile(local, str(data));
    // Forgets the requests of the downloads above, so the count of 0 below stands for this attempt
    // alone.
    server.ClearRequests();
    error.clear();
    EXPECT_FALSE(adk2()->LoadSerialFlashXML(*parse(serialFlashXml(partitionXml(1, "file://" + local, data.size(), crc))),
                                            nullptr, &backend, nullptr, error));
    EXPECT_EQ(error, "LoadSerialFlashXML: Partition XML slot 1 URL must be http or https: file://" + local);
    EXPECT_EQ(bus.calls(), calls);
    EXPECT_EQ(server.RequestCount(), 0u);
    // Holds for all the failed attempts since slot1 was taken, not just the last one.
    EXPECT_EQ(partition(1), slot1);
}

TEST_F(ADK2SerialFlashSimTest, LoggingSectionShowsTheUsageCountersInUse)
{
    plugFlash();
    std::unique_ptr<TiXmlElement> logging(adk2()->GetLoggingXML());
    ASSERT_NE(logging, nullptr);
    // Numbers without an element, such as Counter2 and Timer1, are unused on the device and left
    // out, not shown as 0.
    EXPECT_EQ(xmlText(*logging), "<Logging><Counters><Counter0>12</Counter0><Counter1>340</Counter1>"
                                 "<Counter4>7</Counter4></Counters><Timers><Timer0>258</Timer0><Timer2>3600</Timer2>"
                                 "</Timers><Failure1>000102030405060708090a0b</Failure1>"
                                 "<Failure2>00ee000100000042</Failure2></Logging>");

    // Counters all unused, timers at their top value, failures gone.
    setDeviceKey(0x029F, Bytes(60, 0xFF));
    // Two timers: 0xFFFE is the highest real value and shows as 65534, while 0xFFFF beside it
    // means unused and gives no element.
    setDeviceKey(0x02A0, {0xFF, 0xFE, 0xFF, 0xFF});
    eraseDeviceKey(0x02A2);
    eraseDeviceKey(0x02A3);
    logging.reset(adk2()->GetLoggingXML());
    // Counters stays as an empty element when no counter is in use, but the Failure elements go
    // away together with their keys.
    EXPECT_EQ(xmlText(*logging), "<Logging><Counters /><Timers><Timer0>65534</Timer0></Timers></Logging>");

    // After a reset the counters in use read 0.
    plugFlash();
    ASSERT_TRUE(config->ResetLogging());
    // The connection keeps key bytes it has read. Dropping them makes the next section come from
    // the device, not from values read earlier.
    connection->uncachePskeyBytes();
    logging.reset(adk2()->GetLoggingXML());
    // The reset sets the used counters to 0 and leaves the unused ones unused, so the same
    // elements appear as at the start; the failure records are gone.
    EXPECT_EQ(xmlText(*logging), "<Logging><Counters><Counter0>0</Counter0><Counter1>0</Counter1>"
                                 "<Counter4>0</Counter4></Counters><Timers><Timer0>0</Timer0><Timer2>0</Timer2>"
                                 "</Timers></Logging>");
}
