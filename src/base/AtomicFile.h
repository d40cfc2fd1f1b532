// Whole-file replacement that never leaves a half-written file behind: the
// data goes to a temporary file in the same directory, which is flushed to
// disk and then renamed over the target.
#ifndef ATOMICFILE_H
#define ATOMICFILE_H

#include <string>

// Replaces `path` with `data`; the new file gets `mode`. False (and the old
// file untouched) when any step fails.
bool AtomicFile_Write(const std::string& path, const std::string& data, unsigned mode);

#endif
