// Points HOME and the XDG directories at a fresh temporary directory for the
// life of the object, so that settings and autostart entries never touch the
// real user's files. Restores the environment and removes the directory.
#ifndef TEMPHOME_H
#define TEMPHOME_H

#include <string>
#include <vector>

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::string& Path() const { return m_path; }
    std::string ConfigHome() const { return m_path + "/.config"; }
    // Makes the de_DE.UTF-8 locale (a decimal comma, German texts) under this
    // home with the C library's localedef and points LOCPATH at it. False
    // when localedef fails (the "locales" package brings its sources).
    bool MakeGermanLocale() const;

private:
    std::string m_path;
    std::vector<std::pair<std::string, std::string>> m_saved; // name, value ("\x01" = unset)
};

// Whole-file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool PathExists(const std::string& path);
// Permission bits (e.g. 0600) of a path, -1 when it does not exist.
int PathMode(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir);

#endif
