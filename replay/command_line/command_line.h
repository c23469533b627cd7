#ifndef REPLAY_COMMAND_LINE_COMMAND_LINE_H_
#define REPLAY_COMMAND_LINE_COMMAND_LINE_H_

// The replay tools' one command-line convention.
//
//   replay::CommandLine line("vio_replay", "Replays a sequence folder through the odometry.");
//   line.Positional("FOLDER", "the sequence folder (default: the built-in sequence)", &folder);
//   line.Number("--reset-at", "SECONDS", "reset the odometry once, that far in", 0, 1e6,
//               &reset_at_s);
//   line.Switch("--mapping", "run the online mapping too", &mapping);
//   line.OutputFile("--tum", "POSES.txt", "the poses of each odometry run", &tum);
//   if (int code = line.Parse(argc, argv); code >= 0) return code;
//
// `--help` (or `-h`) prints the usage on stdout: Parse returns 0. A flag the tool does not take, a
// missing value, a value that is not of its kind or out of its range, and an output path that
// cannot be written are told on stderr as one line naming the flag, the value and what it takes
// ("<tool>: --duration 5000: out of range, over 0 to 3600"), then a pointer to --help: Parse
// returns 2. Otherwise -1, with every destination set. Flags take their value as the next
// argument or after '='. A flag given twice keeps the last value, but a repeatable one, which
// hands each value to its parser in order.
//
// Output paths are checked before any work: a file's folder must exist and be writable (and the
// file, if it exists, a writable file); a folder must be a writable folder or not exist yet with a
// writable parent.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/task/status.h"

namespace replay {

// The exit status a tool returns when interrupted (SIGINT/SIGTERM), as a shell reports it.
constexpr int kExitInterrupted = 130;
// The exit status of a bad command line.
constexpr int kExitUsage = 2;

class CommandLine {
 public:
  CommandLine(std::string tool, std::string description);

  void Switch(const std::string& flag, const std::string& help, bool* out);
  void Text(const std::string& flag, const std::string& value_name, const std::string& help,
            std::string* out);
  // A number within [lo, hi]; `above_lo`: strictly greater than lo.
  void Number(const std::string& flag, const std::string& value_name, const std::string& help,
              double lo, double hi, double* out, bool above_lo = false);
  void Integer(const std::string& flag, const std::string& value_name, const std::string& help,
               int64_t lo, int64_t hi, int64_t* out);
  void Choice(const std::string& flag, const std::vector<std::string>& choices,
              const std::string& help, std::string* out);
  // Given any number of times; `parse` returns an empty string or what the value should be.
  void Repeatable(const std::string& flag, const std::string& value_name, const std::string& help,
                  std::function<std::string(const std::string& value)> parse);
  // Checked before the run (see above).
  void OutputFile(const std::string& flag, const std::string& value_name, const std::string& help,
                  std::string* out);
  void OutputFolder(const std::string& flag, const std::string& value_name,
                    const std::string& help, std::string* out);
  // At most one; optional.
  void Positional(const std::string& value_name, const std::string& help, std::string* out);
  // Printed at the end of the usage (exit statuses, notes).
  void Epilogue(const std::string& text) { epilogue_ = text; }

  // -1: go on; otherwise the exit status to return (0 after --help, 2 on a bad line).
  int Parse(int argc, const char* const* argv);
  // Whether the flag was on the command line.
  bool Given(const std::string& flag) const;

  // One line on stderr, "<tool>: <message>", with the pointer to --help; returns 2. For checks
  // between flags that Parse cannot make.
  int Refuse(const std::string& message) const;

  std::string Usage() const;
  const std::string& tool() const { return tool_; }

 private:
  enum class Kind { kSwitch, kText, kNumber, kInteger, kChoice, kRepeatable, kOutputFile,
                    kOutputFolder };
  struct Option {
    std::string flag;
    std::string value_name;
    std::string help;
    Kind kind = Kind::kText;
    double lo = 0.0;
    double hi = 0.0;
    bool above_lo = false;
    std::vector<std::string> choices;
    bool* switch_out = nullptr;
    std::string* text_out = nullptr;
    double* number_out = nullptr;
    int64_t* integer_out = nullptr;
    std::function<std::string(const std::string&)> parse;
    bool given = false;
  };
  // An empty string, or what is wrong with the value.
  std::string Take(Option* option, const std::string& value);

  std::string tool_;
  std::string description_;
  std::string epilogue_;
  std::vector<Option> options_;
  std::string positional_name_;
  std::string positional_help_;
  std::string* positional_out_ = nullptr;
  bool positional_given_ = false;
};

// Whether a file can be written at `path` (see above); the reason otherwise.
util::Status CheckWritableFile(const std::string& path);
util::Status CheckWritableFolder(const std::string& path);

// The status's message alone, without the code's name.
std::string ErrorText(const util::Status& status);

}  // namespace replay

#endif  // REPLAY_COMMAND_LINE_COMMAND_LINE_H_
