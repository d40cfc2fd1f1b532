// Caller-id audio for the headset: PCM WAV with a canonical 44-byte header.
// All numbers inside WAV data are little-endian.
#ifndef AUDIOENCODER_H
#define AUDIOENCODER_H

class AudioEncoder {
public:
    // Checks a WAV file and rewrites it as "RIFF"/"WAVE", a 16-byte "fmt "
    // chunk and the "data" chunk, dropping every other chunk and any format
    // extension. The format must be PCM with exactly `channels` channels,
    // `bitsPerSample` bits and one of the `numRates` sample rates, with a
    // consistent byte rate and block alignment. Data that is not RIFF passes
    // unchanged (true). On success a rewritten buffer replaces `*data`
    // (allocated with new[]; the old one is freed with delete[]); on failure
    // the data is left as it was.
    static bool Encode(unsigned char** data, unsigned int* numBytes, unsigned int bitsPerSample, unsigned int channels,
                       unsigned int numRates, const unsigned int* rates);

    static const unsigned int kCanonicalHeaderBytes = 44;
};

#endif
