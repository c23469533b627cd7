#ifndef TESTING_SEQUENCE_CSV_H_
#define TESTING_SEQUENCE_CSV_H_

// Line-numbered reading of the small text files of a sequence folder. Every failure names the
// file as the folder calls it and the line: "imu.csv:17: expected 7 fields, got 6".

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/task/status.h"

namespace replay {

struct TextLine {
  int number = 0;  // 1-based
  std::string text;
};

// Reads `folder/name`. Blank lines are dropped; so are lines starting with '#' when
// `skip_comments` is true.
util::Status ReadTextLines(const std::string& folder, const std::string& name, bool skip_comments,
                           std::vector<TextLine>* lines);
util::Status ReadWholeFile(const std::string& path, std::string* text);

// Splits at commas, trimming blanks around each field.
std::vector<std::string> SplitFields(const std::string& line);

util::Status LineError(const std::string& name, int line, const std::string& what);

// Field parsers; the error names file, line and field text. Doubles must be finite.
util::Status ParseInt64(const std::string& name, int line, const std::string& field,
                        int64_t* out);
util::Status ParseDouble(const std::string& name, int line, const std::string& field,
                         double* out);

// One numeric row: an integer timestamp then doubles. `counts` lists the field counts allowed.
util::Status ParseRow(const std::string& name, const TextLine& line,
                      const std::vector<int>& counts, int64_t* t_ns, std::vector<double>* values);

// Reads `folder/name` as numeric rows whose timestamps strictly increase and hands each to `row`;
// the first failure, of the file or of `row`, is returned.
util::Status ReadTimedRows(
    const std::string& folder, const std::string& name, const std::vector<int>& counts,
    const std::function<util::Status(const TextLine& line, int64_t t_ns,
                                     const std::vector<double>& values)>& row);

}  // namespace replay

#endif  // TESTING_SEQUENCE_CSV_H_
