/*
 * Makes test archives by running the zip and zipnote programs through the shell in a temporary
 * folder that lasts as long as the object. Files are written first, Zip packs them into out.zip,
 * and Rename then edits that same archive, so it needs an earlier Zip. Both read the result back
 * into memory.
 */
#include "ZipFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace {

// Single quotes make the shell take the text literally, provided it contains no single quote
// itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

ZipFixture::ZipFixture() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/cvzXXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made ? made : "/tmp";
}

ZipFixture::~ZipFixture() { std::system(("rm -rf " + Quote(dir_)).c_str()); }

void ZipFixture::MakeDir(const std::string& path) {
    std::system(("mkdir -p " + Quote(dir_ + "/" + path)).c_str());
}

void ZipFixture::Write(const std::string& path, const std::string& content) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) MakeDir(path.substr(0, slash));
    std::ofstream out(dir_ + "/" + path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

static std::vector<unsigned char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> ZipFixture::Zip(const std::string& options, const std::string& inputs) {
    std::string archive = dir_ + "/out.zip";
    // Zip adds to an archive that already exists, so entries from an earlier call would otherwise
    // remain.
    std::remove(archive.c_str());
    // The options and inputs stay unquoted so that the shell splits them into separate arguments.
    std::string command = "cd " + Quote(dir_) + " && " ZIP_PROGRAM " -q " + options + " out.zip " + inputs;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "zip failed: " << command;
        return {};
    }
    return ReadFile(archive);
}

std::vector<unsigned char> ZipFixture::Rename(const std::string& from, const std::string& to) {
    // Zipnote reads pairs of lines, such as "@ pkg/x" and "@=../x", and rewrites the entry's name
    // inside out.zip.
    std::string command = "cd " + Quote(dir_) + " && printf '@ %s\\n@=%s\\n' " + Quote(from) + " " + Quote(to) +
                          " | " ZIPNOTE_PROGRAM " -w out.zip";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "zipnote failed: " << command;
        return {};
    }
    return ReadFile(dir_ + "/out.zip");
}

std::string RandomBytes(size_t count, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the bytes are the same on
    // every run.
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}
