// A scratch folder for one test, removed afterwards, and small helpers that
// run Debian tools (sox, soxi) to make and check fixtures.
#ifndef APPSYNC_SCRATCH_H
#define APPSYNC_SCRATCH_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/appsyncXXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_dir = made ? made : "/tmp";
    }
    ~Scratch() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

inline Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
}

// Standard output of a shell command, without its final line break.
inline std::string CommandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A 50 ms sine made by sox with the given format options ("-r 16000 -c 1 -b 16").
inline Bytes SoxWav(const Scratch& scratch, const std::string& options, const std::string& name = "tone.wav")
{
    std::string path = scratch.Path(name);
    std::string command = SOX_PROGRAM " -q -n " + options + " '" + path + "' synth 0.05 sine 440";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadBytes(path);
}

#endif
