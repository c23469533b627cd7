#ifndef BASE_GENERIC_FILES_H_
#define BASE_GENERIC_FILES_H_

// File-system helpers: file tests, base names, sorted directory listings, logging a text line by
// line.
//
//   std::vector<std::string> files;
//   generic::ListFilesWithSuffix({dir}, /*lexicographic=*/false, ".p", &files);
//   // files[0] is the path whose last number is the highest.

#include <istream>
#include <string>
#include <vector>

namespace generic {

// True when `path` (links followed) is a regular file.
bool FileExists(const std::string& path);
// True when `path` (links followed) is a directory.
bool DirectoryExists(const std::string& path);

// The text after the last "/" (empty when the path ends in "/"), or the whole path without one.
std::string GetBasename(const std::string& path);

// Appends, for every directory in turn, directory + "/" + name for each entry whose name ends in
// `suffix` (case-sensitive; an empty suffix keeps all), skipping hidden entries and "." and "..";
// entries of every type pass. Then orders the whole of *files, earlier contents included:
//   lexicographic: ascending byte-wise order;
//   otherwise: by the last run of decimal digits in each text, largest first, where a longer run
//   is larger (leading zeros count) and runs of one length compare digit by digit; texts without
//   a digit come last. Equal runs keep no particular order.
// Returns 0. A directory that cannot be opened throws std::logic_error
// "<directory> results in d == nullptr"; paths appended before stay in *files.
int ListFilesWithSuffix(const std::vector<std::string>& directories, bool lexicographic,
                        const std::string& suffix, std::vector<std::string>* files);

// Logs every line of the stream at INFO, one message per line (newline dropped).
void LogPerLine(std::istream* stream);

}  // namespace generic

#endif  // BASE_GENERIC_FILES_H_
