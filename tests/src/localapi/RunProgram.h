// Runs a program with arguments (no shell), feeds it a text on standard
// input and collects its standard output; for driving curl and node.
#ifndef LOCALAPI_RUNPROGRAM_H
#define LOCALAPI_RUNPROGRAM_H

#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1; // -1 when it did not start or was killed
    std::string out;
    std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = std::string());

// Runs a script reply in node (a fresh script context holding only the
// function `callback`, which may be a dotted name) and gives the JSON form
// of the one argument it was called with. False, with node's complaint in
// *error, when the text does not parse, throws, or does not call the
// function exactly once.
bool EvalJsonp(const std::string& script, const std::string& callback, std::string* json, std::string* error);

#endif
