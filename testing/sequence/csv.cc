/*
 * Turns small text files into numbered lines, comma-separated fields and finite numbers, reporting
 * failures as statuses. ReadTimedRows drives the chain: ReadTextLines loads the kept lines,
 * ParseRow splits and converts each one, and the callback receives the result. No state is shared
 * between calls. The line number travels inside TextLine, so a late failure can still cite the
 * file's own numbering.
 */
#include "testing/sequence/csv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace replay {

// Opened in binary so the bytes arrive unchanged, line ends included. An empty file is a success
// with empty text.
util::Status ReadWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::NotFoundError(path + ": cannot open");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return util::OkStatus();
}

util::Status ReadTextLines(const std::string& folder, const std::string& name, bool skip_comments,
                           std::vector<TextLine>* lines) {
  std::ifstream in(folder + "/" + name);
  if (!in) return util::NotFoundError(name + ": cannot open");
  lines->clear();
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    // Counted before any line is dropped, so a number still matches the file after blanks and
    // comments.
    ++number;
    // getline leaves the '\r' of a CRLF line end. Removing it first lets a line holding nothing
    // else pass as blank below.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.find_first_not_of(" \t") == std::string::npos) continue;
    // text[0] exists because blank lines were skipped above. A '#' after indentation does not mark
    // a comment here.
    if (skip_comments && text[0] == '#') continue;
    lines->push_back({number, text});
  }
  return util::OkStatus();
}

// Returns at least one field, even for an empty line, and keeps empty ones: "a, b,," gives "a",
// "b", "", "".
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t comma = line.find(',', start);
    std::string field = line.substr(start, comma == std::string::npos ? std::string::npos
                                                                     : comma - start);
    const size_t first = field.find_first_not_of(" \t");
    const size_t last = field.find_last_not_of(" \t");
    fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

util::Status LineError(const std::string& name, int line, const std::string& what) {
  return util::FailedPreconditionError(name + ":" + std::to_string(line) + ": " + what);
}

util::Status ParseInt64(const std::string& name, int line, const std::string& field,
                        int64_t* out) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good field.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(field.c_str(), &end, 10);
  // An empty field needs its own test: strtoll stops at once, and *end is then already '\0'.
  if (field.empty() || *end != '\0' || errno == ERANGE) {
    return LineError(name, line, "not an integer: '" + field + "'");
  }
  *out = v;
  return util::OkStatus();
}

util::Status ParseDouble(const std::string& name, int line, const std::string& field,
                         double* out) {
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  if (field.empty() || *end != '\0') {
    return LineError(name, line, "not a number: '" + field + "'");
  }
  // nan, inf and overflows to inf describe no measurement.
  if (!std::isfinite(v)) return LineError(name, line, "not a finite number: '" + field + "'");
  *out = v;
  return util::OkStatus();
}

util::Status ParseRow(const std::string& name, const TextLine& line,
                      const std::vector<int>& counts, int64_t* t_ns, std::vector<double>* values) {
  const std::vector<std::string> fields = SplitFields(line.text);
  bool allowed = false;
  for (int c : counts) allowed = allowed || static_cast<int>(fields.size()) == c;
  if (!allowed) {
    std::string expected;
    for (size_t i = 0; i < counts.size(); ++i) {
      expected += (i == 0 ? "" : " or ") + std::to_string(counts[i]);
    }
    return LineError(name, line.number,
                     "expected " + expected + " fields, got " + std::to_string(fields.size()));
  }
  util::Status s = ParseInt64(name, line.number, fields[0], t_ns);
  if (!s.ok()) return s;
  // One value fewer than fields, since the timestamp goes to t_ns: a count of 7 yields 6 values.
  values->resize(fields.size() - 1);
  for (size_t i = 1; i < fields.size(); ++i) {
    s = ParseDouble(name, line.number, fields[i], &(*values)[i - 1]);
    if (!s.ok()) return s;
  }
  return util::OkStatus();
}

util::Status ReadTimedRows(
    const std::string& folder, const std::string& name, const std::vector<int>& counts,
    const std::function<util::Status(const TextLine& line, int64_t t_ns,
                                     const std::vector<double>& values)>& row) {
  std::vector<TextLine> lines;
  util::Status s = ReadTextLines(folder, name, /*skip_comments=*/true, &lines);
  if (!s.ok()) return s;
  std::vector<double> values;
  // Without this flag the initial previous of 0 would reject a first timestamp of 0 or below.
  bool first = true;
  int64_t previous = 0;
  for (const TextLine& line : lines) {
    int64_t t_ns = 0;
    s = ParseRow(name, line, counts, &t_ns, &values);
    if (!s.ok()) return s;
    if (!first && t_ns <= previous) {
      return LineError(name, line.number, "timestamp does not increase");
    }
    first = false;
    previous = t_ns;
    // Rows are handed over as they are read, so the callback has already seen the earlier ones
    // when a later line fails.
    s = row(line, t_ns, values);
    if (!s.ok()) return s;
  }
  return util::OkStatus();
}

}  // namespace replay
