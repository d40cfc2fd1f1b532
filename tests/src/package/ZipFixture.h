// Builds zip archives for package tests with Debian's zip in a scratch folder.
#ifndef ZIPFIXTURE_H
#define ZIPFIXTURE_H

#include <string>
#include <vector>

class ZipFixture {
public:
    ZipFixture();
    ~ZipFixture();

    // Creates the file (and its folders) under the scratch folder.
    void Write(const std::string& path, const std::string& content);
    void MakeDir(const std::string& path);
    // Runs zip in the scratch folder: `zip <options> out.zip <inputs>`, and
    // returns the archive's bytes (empty when zip failed).
    std::vector<unsigned char> Zip(const std::string& options, const std::string& inputs);
    // Renames an entry of the last archive with zipnote and returns the
    // archive's bytes.
    std::vector<unsigned char> Rename(const std::string& from, const std::string& to);
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
};

// A package folder "pkg" with a manifest, a DFU image and a settings file.
struct PackageFiles {
    std::string manifest = "<CvzManifest version=\"1\"><device>Sorrelin</device><dfu>fw.dfu</dfu>"
                           "<device-settings>settings.xml</device-settings></CvzManifest>";
    std::string dfu;
    std::string settings = "<CVSettings><Name>x</Name></CVSettings>";
};

std::string RandomBytes(size_t count, unsigned seed);

#endif
