// Caller-id audio preparation: WAV files made by sox at test time, and
// hand-spliced chunk layouts that sox does not write.
#include "sync/AudioEncoder.h"
#include "sync/FlashContainersCommandElements.h"
#include "Scratch.h"

#include <cstring>

namespace {

// Passed with an explicit count of 2 in each Encode call below, so adding or removing a rate here
// means changing that count as well.
const unsigned int kRates[2] = {16000, 8000};

// Reads bytes b[at] to b[at + 3] with no bounds check, so callers compare sizes first.
unsigned int Le32(const Bytes& b, size_t at)
{
    // The top byte is cast before shifting because a value of 0x80 or more, moved up 24 bits,
    // doesn't fit a signed int. The lower three bytes fit after the usual promotion.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((unsigned int)b[at + 3] << 24);
}

// Overwrites four existing bytes and never grows the vector, so the field must already be there.
// 1636 (0x664) is stored as 64 06 00 00.
void PutLe32(Bytes& b, size_t at, unsigned int v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = (unsigned char)(v >> (8 * i));
}

// Builds a chunk as four id characters, a little-endian size and the content. The size counts the
// content alone, not the pad byte: 5 bytes of content give a size field of 5 and 14 bytes in
// total. Passing pad = false leaves an odd chunk unpadded, which one malformed case needs.
Bytes Chunk(const char* id, const Bytes& content, bool pad = true)
{
    Bytes c(id, id + 4);
    c.resize(8);
    PutLe32(c, 4, (unsigned int)content.size());
    c.insert(c.end(), content.begin(), content.end());
    if (pad && content.size() % 2)
        c.push_back(0);
    return c;
}

// "RIFF" <size> "WAVE" followed by the chunks.
Bytes Riff(const std::vector<Bytes>& chunks)
{
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Bytes& c : chunks)
        b.insert(b.end(), c.begin(), c.end());
    // The size can only be filled in once all chunks are appended, and it leaves out the first 8
    // bytes. A 16-byte fmt and 1600 bytes of samples make 12 + 24 + 1608 = 1644 bytes, so 1636 is
    // stored.
    PutLe32(b, 4, (unsigned int)b.size() - 8);
    return b;
}

// Runs Encode on a copy; `out` receives the result (the input when it fails).
bool Encode(const Bytes& in, Bytes* out)
{
    unsigned char* data = new unsigned char[in.size() ? in.size() : 1];
    if (!in.empty())
        memcpy(data, in.data(), in.size());
    unsigned int n = (unsigned int)in.size();
    // Both the pointer and the length go in by address and are read back afterwards. The result is
    // therefore whatever data and n describe after the call, and that same pointer must still suit
    // delete[].
    bool ok = AudioEncoder::Encode(&data, &n, 16, 1, 2, kRates);
    out->assign(data, data + n);
    delete[] data;
    return ok;
}

// The samples of a WAV file as sox reads them.
Bytes RawSamples(const Scratch& scratch, const Bytes& wav, const std::string& name)
{
    // The name keeps the files of two calls apart, so an output and its reference can be decoded
    // side by side. Later cases overwrite them.
    WriteBytes(scratch.Path(name + ".wav"), wav);
    std::string command = SOX_PROGRAM " -q '" + scratch.Path(name + ".wav") + "' -t raw '" + scratch.Path(name + ".raw") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadBytes(scratch.Path(name + ".raw"));
}

// A canonical sox file taken apart, to splice other layouts from.
struct SoxParts {
    Bytes wav, fmt, samples;
    SoxParts(const Scratch& scratch, const std::string& options) : wav(SoxWav(scratch, options))
    {
        EXPECT_GT(wav.size(), 44u);
        // These offsets hold only for a plain 44-byte header: 12 bytes of RIFF header and 8 of
        // chunk header put the fmt content at 20 to 35, then the 8-byte data header puts the
        // samples at 44.
        fmt.assign(wav.begin() + 20, wav.begin() + 36);
        samples.assign(wav.begin() + 44, wav.end());
    }
};

// What the headset expects: 44-byte header, then the samples.
void ExpectCanonical(const Bytes& out, unsigned int rate, size_t sampleBytes)
{
    // Fatal, because the checks below index into the header and would read past a shorter result.
    // It leaves only this function, and the calling test carries on.
    ASSERT_EQ(out.size(), 44 + sampleBytes);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(out, 4), 36 + sampleBytes);
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(out, 16), 16u);
    EXPECT_EQ(out[20] | (out[21] << 8), 1);  // PCM
    EXPECT_EQ(out[22] | (out[23] << 8), 1);  // mono
    EXPECT_EQ(Le32(out, 24), rate);
    // Two bytes per mono sample, so 16000 Hz gives 32000 bytes per second.
    EXPECT_EQ(Le32(out, 28), rate * 2);
    EXPECT_EQ(out[32] | (out[33] << 8), 2);  // block alignment
    EXPECT_EQ(out[34] | (out[35] << 8), 16); // bits
    EXPECT_EQ(std::string(out.begin() + 36, out.begin() + 40), "data");
    EXPECT_EQ(Le32(out, 40), sampleBytes);
}

} // namespace

TEST(AudioEncoder, SoxFormatsAcceptedOrRejected)
{
    // The rate is read only for accepted formats; the rejected rows hold 0 as filler.
    const struct {
        const char* what;
        const char* options;
        bool accepted;
        unsigned int rate;
    } cases[] = {
        {"16 kHz mono 16-bit", "-r 16000 -c 1 -b 16", true, 16000},
        {"8 kHz mono 16-bit", "-r 8000 -c 1 -b 16", true, 8000},
        {"44.1 kHz", "-r 44100 -c 1 -b 16", false, 0},
        {"stereo", "-r 16000 -c 2 -b 16", false, 0},
        {"8-bit", "-r 16000 -c 1 -b 8", false, 0},
        {"24-bit (extensible format)", "-r 16000 -c 1 -b 24", false, 0},
        {"u-law (format 7, 18-byte fmt, fact chunk)", "-r 8000 -c 1 -e u-law", false, 0},
        {"32-bit float", "-r 16000 -c 1 -e floating-point -b 32", false, 0},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in = SoxWav(scratch, c.options);
        // Also keeps in.size() - 44 below from wrapping around.
        ASSERT_GT(in.size(), 44u);
        Bytes out;
        EXPECT_EQ(Encode(in, &out), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(out, in); // left as it was
            // The sync reports such a file as a filtering failure.
            unsigned char* data = new unsigned char[in.size()];
            memcpy(data, in.data(), in.size());
            unsigned int n = (unsigned int)in.size();
            EXPECT_FALSE(FlashContainersCommandElements::Filter(&data, &n));
            delete[] data;
            continue;
        }
        ExpectCanonical(out, c.rate, in.size() - 44);
        EXPECT_EQ(out, in); // sox already writes the canonical header
        WriteBytes(scratch.Path("out.wav"), out);
        std::string file = " '" + scratch.Path("out.wav") + "'";
        EXPECT_EQ(CommandOutput(SOXI_PROGRAM " -r" + file), std::to_string(c.rate));
        EXPECT_EQ(CommandOutput(SOXI_PROGRAM " -c" + file), "1");
        EXPECT_EQ(CommandOutput(SOXI_PROGRAM " -b" + file), "16");
        // The tone lasts 0.05 s, a twentieth of a second: 800 samples at 16000 Hz, 400 at 8000 Hz.
        EXPECT_EQ(CommandOutput(SOXI_PROGRAM " -s" + file), std::to_string(c.rate / 20));
        EXPECT_EQ(RawSamples(scratch, out, "o"), RawSamples(scratch, in, "i"));
    }
}

TEST(AudioEncoder, OtherChunksAndFormatExtensionsDropped)
{
    Scratch scratch;
    const SoxParts parts(scratch, "-r 16000 -c 1 -b 16");
    const Bytes &sox = parts.wav, &fmt = parts.fmt, &samples = parts.samples;
    // 16 bytes, with the inner ICMT text of 3 bytes carrying its own pad. The total is even, so
    // Chunk adds none.
    const Bytes list = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 3, 0, 0, 0, 'h', 'i', '!', 0};
    // Grows the fmt content to 18 bytes, while ExpectCanonical still demands a size of 16 in the
    // output.
    Bytes fmtExtended = fmt;
    fmtExtended.push_back(0); // cbSize 0
    fmtExtended.push_back(0);
    Bytes oddList = {'I', 'N', 'F', 'O', 'x'}; // 5 bytes: one pad byte follows

    const struct {
        const char* what;
        Bytes wav;
    } cases[] = {
        {"LIST before data", Riff({Chunk("fmt ", fmt), Chunk("LIST", list), Chunk("data", samples)})},
        {"odd LIST with its pad byte", Riff({Chunk("fmt ", fmt), Chunk("LIST", oddList), Chunk("data", samples)})},
        {"format extension and a fact chunk", Riff({Chunk("fmt ", fmtExtended), Chunk("fact", {0, 0, 0, 0}),
                                                    Chunk("data", samples), Chunk("LIST", list)})},
        {"data before fmt", Riff({Chunk("data", samples), Chunk("fmt ", fmt)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        // Fatal, since the lines below take the samples from offset 44 of the result.
        ASSERT_TRUE(Encode(c.wav, &out));
        ExpectCanonical(out, 16000, samples.size());
        EXPECT_EQ(Bytes(out.begin() + 44, out.end()), samples);
        // Every layout carries the same samples, so each must decode exactly like the untouched
        // sox file.
        EXPECT_EQ(RawSamples(scratch, out, "o"), RawSamples(scratch, sox, "i"));
    }
}

TEST(AudioEncoder, MalformedInputFailsWithoutReadingPastIt)
{
    Scratch scratch;
    const SoxParts parts(scratch, "-r 8000 -c 1 -b 16");
    const Bytes &sox = parts.wav, &fmt = parts.fmt, &samples = parts.samples;
    // With 32-bit arithmetic, 44 + 0xFFFFFFF8 comes to 36, which would seem to lie within the
    // file.
    Bytes hugeData = sox;
    PutLe32(hugeData, 40, 0xFFFFFFF8); // wraps to a small sum in 32 bits
    Bytes hugeRiff = sox;
    PutLe32(hugeRiff, 4, 0xFFFFFFFF); // the usable length is then the data's
    // 14 bytes stop just before the bits-per-sample field. The length is even, so padding plays no
    // part in this case.
    Bytes shortFmt = Riff({Chunk("fmt ", Bytes(fmt.begin(), fmt.begin() + 14)), Chunk("data", samples)});
    Bytes badByteRate = sox;
    // 8000 Hz with 2 bytes per sample calls for 16000.
    PutLe32(badByteRate, 28, 8000);
    Bytes badAlign = sox;
    badAlign[32] = 4;
    Bytes notWave = sox;
    memcpy(notWave.data() + 8, "AVI ", 4);
    Bytes cut = Bytes(sox.begin(), sox.end() - 10); // data chunk runs past the end
    std::string streamed = scratch.Path("streamed.wav");
    // Piping through cat keeps sox from seeking back to fill in the sizes once the length is
    // known, as it could with a regular file.
    ASSERT_EQ(std::system((SOX_PROGRAM " -q -n -r 16000 -c 1 -b 16 -t wav - synth 0.05 sine 440 | cat > '" + streamed + "'").c_str()), 0);

    // In the unpadded LIST case, a reader that skips the pad byte after 3 bytes of content lands
    // one byte into the next chunk, on "ata" instead of "data".
    const struct {
        const char* what;
        Bytes wav;
        bool ok;
    } cases[] = {
        {"data size near 4 GiB", hugeData, false},
        {"RIFF size 0xFFFFFFFF", hugeRiff, true},
        {"fmt shorter than 16 bytes", shortFmt, false},
        {"byte rate inconsistent", badByteRate, false},
        {"block alignment inconsistent", badAlign, false},
        {"RIFF but not WAVE", notWave, false},
        {"cut short", cut, false},
        {"streamed by sox (placeholder sizes)", ReadBytes(streamed), false},
        {"no data chunk", Riff({Chunk("fmt ", fmt)}), false},
        {"no fmt chunk", Riff({Chunk("data", samples)}), false},
        {"odd chunk without its pad byte", Riff({Chunk("fmt ", fmt), Chunk("LIST", {1, 2, 3}, false), Chunk("data", samples)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy, so that a read past the end trips the sanitizer.
        Bytes out;
        EXPECT_EQ(Encode(c.wav, &out), c.ok);
        // A failure must leave the bytes untouched. For the one accepted case, only the return
        // value is checked.
        if (!c.ok) {
            EXPECT_EQ(out, c.wav);
        }
    }

    // Not WAV at all: passes unchanged.
    for (const Bytes& other : {Bytes{'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, Bytes{'R', 'I', 'F', 'F', 1},
                               Bytes{0x00}}) {
        Bytes out;
        // Unrecognised input counts as success, including a bare "RIFF" too short to hold a form
        // type, whereas the complete RIFF header marked "AVI " above must fail.
        EXPECT_TRUE(Encode(other, &out));
        EXPECT_EQ(out, other);
    }
    // A nonzero length, so that the null pointer and not an empty input is what gets refused,
    // first for the buffer itself and then for the pointer to it.
    unsigned int n = 4;
    unsigned char* none = nullptr;
    EXPECT_FALSE(AudioEncoder::Encode(&none, &n, 16, 1, 2, kRates));
    EXPECT_FALSE(AudioEncoder::Encode(nullptr, &n, 16, 1, 2, kRates));
}
