/*
 * Builds a table of options from the registration calls, then reads argv against it and writes
 * accepted values straight through the caller's pointers. Registration has to come before Parse,
 * which finds flags only in that table, and the destinations must still exist when it runs. Parse
 * looks for help first, then hands values to Take from left to right, and last checks the output
 * paths that were given. The first failure ends it through Refuse, so destinations set earlier on
 * the line keep their new values. Usage prints from the same table, which keeps the ranges in the
 * help and in the refusals alike.
 */
#include "replay/command_line/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace replay {
namespace {

// Sixteen significant digits with %g drop trailing zeros, so a bound of 3600.0 reads "3600" and
// 1e6 reads "1000000".
std::string Shown(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.16g", v);
  return buffer;
}

// The text must be a finite number to its last character: "5s" stops short, "1e999" sets errno,
// and "inf" parses but is not finite. `*out` is written even on failure, so Take passes a local
// and copies it to the destination only after its checks.
bool ParseDoubleText(const std::string& text, double* out) {
  // On empty text strtod stops where it began, which is also the end, so the comparison below
  // would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on overflow but does not clear it on success; an older error would otherwise
  // refuse a good number.
  errno = 0;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno == 0 && std::isfinite(*out);
}

// Works on the text alone: "out/run/" gives "out", "x.tum" gives ".", and both "/tmp" and "/" give
// "/".
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// `folder` is what gets tested; `path` is only the output named in the message.
util::Status WritableFolder(const std::string& folder, const std::string& path) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0) {
    return util::FailedPreconditionError("cannot write " + path + ": folder " + folder +
                                         " does not exist");
  }
  if (!S_ISDIR(st.st_mode)) {
    return util::FailedPreconditionError("cannot write " + path + ": " + folder +
                                         " is not a folder");
  }
  // Creating an entry in a folder takes search permission as well as write permission.
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    return util::FailedPreconditionError("cannot write " + path + ": folder " + folder +
                                         " is not writable");
  }
  return util::OkStatus();
}

// `text` in lines of at most 100 columns, the later ones indented as the first's column.
std::string Wrapped(const std::string& text, size_t column) {
  constexpr size_t kWidth = 100;
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    // The 1 is the joining space. At column 26 a line holds 74 characters; a longer word gets a
    // line of its own, unbroken, because an empty line is not flushed.
    if (!line.empty() && column + line.size() + 1 + word.size() > kWidth) {
      out += line + "\n" + std::string(column, ' ');
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    at = end + 1;
  }
  return out + line;
}

}  // namespace

CommandLine::CommandLine(std::string tool, std::string description)
    : tool_(std::move(tool)), description_(std::move(description)) {}

void CommandLine::Switch(const std::string& flag, const std::string& help, bool* out) {
  Option o;
  o.flag = flag;
  o.help = help;
  o.kind = Kind::kSwitch;
  o.switch_out = out;
  options_.push_back(o);
}

void CommandLine::Text(const std::string& flag, const std::string& value_name,
                       const std::string& help, std::string* out) {
  Option o;
  o.flag = flag;
  o.value_name = value_name;
  o.help = help;
  o.kind = Kind::kText;
  o.text_out = out;
  options_.push_back(o);
}

void CommandLine::Number(const std::string& flag, const std::string& value_name,
                         const std::string& help, double lo, double hi, double* out,
                         bool above_lo) {
  Option o;
  o.flag = flag;
  o.value_name = value_name;
  o.help = help;
  o.kind = Kind::kNumber;
  o.lo = lo;
  o.hi = hi;
  o.above_lo = above_lo;
  o.number_out = out;
  options_.push_back(o);
}

void CommandLine::Integer(const std::string& flag, const std::string& value_name,
                          const std::string& help, int64_t lo, int64_t hi, int64_t* out) {
  Option o;
  o.flag = flag;
  o.value_name = value_name;
  o.help = help;
  o.kind = Kind::kInteger;
  // The bounds share the double fields with Number, so Usage and Take can print both kinds through
  // Shown.
  o.lo = static_cast<double>(lo);
  o.hi = static_cast<double>(hi);
  o.integer_out = out;
  options_.push_back(o);
}

void CommandLine::Choice(const std::string& flag, const std::vector<std::string>& choices,
                         const std::string& help, std::string* out) {
  Option o;
  o.flag = flag;
  // The joined choices, such as "pinhole|fov", serve as the value name in the usage, in the
  // missing-value message and in the refusal of a wrong choice.
  for (const std::string& c : choices) o.value_name += (o.value_name.empty() ? "" : "|") + c;
  o.help = help;
  o.kind = Kind::kChoice;
  o.choices = choices;
  o.text_out = out;
  options_.push_back(o);
}

void CommandLine::Repeatable(const std::string& flag, const std::string& value_name,
                             const std::string& help,
                             std::function<std::string(const std::string&)> parse) {
  Option o;
  o.flag = flag;
  o.value_name = value_name;
  o.help = help;
  o.kind = Kind::kRepeatable;
  o.parse = std::move(parse);
  options_.push_back(o);
}

void CommandLine::OutputFile(const std::string& flag, const std::string& value_name,
                             const std::string& help, std::string* out) {
  // Text pushes the option, so back() is the one just added. The changed kind matters only to the
  // path checks at the end of Parse; Take stores all three kinds alike.
  Text(flag, value_name, help, out);
  options_.back().kind = Kind::kOutputFile;
}

void CommandLine::OutputFolder(const std::string& flag, const std::string& value_name,
                               const std::string& help, std::string* out) {
  Text(flag, value_name, help, out);
  options_.back().kind = Kind::kOutputFolder;
}

void CommandLine::Positional(const std::string& value_name, const std::string& help,
                             std::string* out) {
  // A second call replaces the first. A non-null positional_out_ is what tells Parse and Usage
  // that the tool takes a positional.
  positional_name_ = value_name;
  positional_help_ = help;
  positional_out_ = out;
}

std::string CommandLine::Usage() const {
  std::string text = "usage: " + tool_;
  if (positional_out_ != nullptr) text += " [" + positional_name_ + "]";
  if (!options_.empty()) text += " [flags]";
  text += "\n" + description_ + "\n";
  if (positional_out_ != nullptr) {
    text += "\n  " + positional_name_ +
            std::string(std::max<size_t>(2, 24 - positional_name_.size()), ' ') +
            Wrapped(positional_help_, 26) + "\n";
  } else {
    text += "\n";
  }
  for (const Option& o : options_) {
    std::string left = o.flag + (o.value_name.empty() ? "" : " " + o.value_name);
    std::string range;
    if (o.kind == Kind::kNumber) {
      range = " (" + std::string(o.above_lo ? "over " : "") + Shown(o.lo) + " to " + Shown(o.hi) +
              ")";
    } else if (o.kind == Kind::kInteger) {
      range = " (" + Shown(o.lo) + " to " + Shown(o.hi) + ")";
    }
    text += "  " + left;
    // Help starts at column 26: two leading spaces, then 24 for the flag and its value name.
    // "--duration SECONDS" has 18 characters and gets 6 spaces; "--gap START_S:LENGTH_MS" has 23,
    // so its help moves to the next line.
    text += left.size() < 23 ? std::string(24 - left.size(), ' ') : "\n" + std::string(26, ' ');
    text += Wrapped(o.help + range, 26) + "\n";
  }
  text += "  --help                  this text\n";
  if (!epilogue_.empty()) text += "\n" + epilogue_ + (epilogue_.back() == '\n' ? "" : "\n");
  return text;
}

int CommandLine::Refuse(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n(%s --help shows the usage)\n", tool_.c_str(), message.c_str(),
               tool_.c_str());
  return kExitUsage;
}

// A destination is written only once its value has passed, so a refused value leaves the previous
// one in place.
std::string CommandLine::Take(Option* o, const std::string& value) {
  // An empty value is shown as '' so that the message still makes plain what was given.
  const std::string shown = o->flag + " " + (value.empty() ? "''" : value);
  switch (o->kind) {
    case Kind::kSwitch:
      *o->switch_out = true;
      return "";
    case Kind::kText:
    case Kind::kOutputFile:
    case Kind::kOutputFolder:
      if (value.empty()) return o->flag + ": empty value";
      *o->text_out = value;
      return "";
    case Kind::kChoice:
      for (const std::string& c : o->choices) {
        if (value == c) {
          *o->text_out = value;
          return "";
        }
      }
      return shown + ": not one of " + o->value_name;
    case Kind::kNumber: {
      double v = 0.0;
      const std::string range =
          std::string(o->above_lo ? "over " : "") + Shown(o->lo) + " to " + Shown(o->hi);
      if (!ParseDoubleText(value, &v)) return shown + ": not a number (takes " + range + ")";
      // With above_lo and a range of 0 to 3600, 0 is refused and 3600 accepted.
      if (v < o->lo || v > o->hi || (o->above_lo && v == o->lo)) {
        return shown + ": out of range (takes " + range + ")";
      }
      *o->number_out = v;
      return "";
    }
    case Kind::kInteger: {
      double v = 0.0;
      const std::string range = Shown(o->lo) + " to " + Shown(o->hi);
      // The character test also refuses whole values written as "7.0" or "1e3", which the
      // comparison with floor lets through.
      if (!ParseDoubleText(value, &v) || v != std::floor(v) ||
          value.find_first_of(".eE") != std::string::npos) {
        return shown + ": not a whole number (takes " + range + ")";
      }
      if (v < o->lo || v > o->hi) return shown + ": out of range (takes " + range + ")";
      *o->integer_out = static_cast<int64_t>(v);
      return "";
    }
    case Kind::kRepeatable: {
      // The parser runs at each occurrence and stores the value itself; a later refusal does not
      // undo what it stored before.
      const std::string wrong = o->parse(value);
      return wrong.empty() ? "" : shown + ": " + wrong;
    }
  }
  return "";
}

int CommandLine::Parse(int argc, const char* const* argv) {
  // A separate pass, so help wins over errors earlier on the line: "--seed abc --help" prints the
  // usage. It also wins where it stands in the place of a flag's value.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument count as positionals too.
    if (arg.size() < 2 || arg[0] != '-') {
      if (positional_out_ == nullptr) return Refuse("unexpected argument '" + arg + "'");
      if (positional_given_) {
        return Refuse("one " + positional_name_ + " only: '" + *positional_out_ + "' and '" + arg +
                      "' given");
      }
      if (arg.empty()) return Refuse(positional_name_ + ": empty value");
      *positional_out_ = arg;
      positional_given_ = true;
      continue;
    }
    // Only the first '=' splits, so "--tum=a=b" has the value "a=b". Without one, eq is npos and
    // substr keeps the whole argument.
    const size_t eq = arg.find('=');
    const std::string flag = arg.substr(0, eq);
    Option* option = nullptr;
    for (Option& o : options_) {
      if (o.flag == flag) option = &o;
    }
    if (option == nullptr) return Refuse("unknown flag " + flag);
    std::string value;
    if (option->kind == Kind::kSwitch) {
      if (eq != std::string::npos) return Refuse(flag + " takes no value");
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken even if it starts with '-', which lets "--seed -1" reach the
      // range check instead of being read as a flag.
      value = argv[++i];
    } else {
      return Refuse(flag + ": missing value " + option->value_name);
    }
    const std::string wrong = Take(option, value);
    if (!wrong.empty()) return Refuse(wrong);
    option->given = true;
  }
  // Paths wait until the whole line has parsed, so a repeated flag has only its last path checked,
  // and a default the user did not override is not checked.
  for (const Option& o : options_) {
    if (!o.given) continue;
    util::Status s;
    if (o.kind == Kind::kOutputFile) s = CheckWritableFile(*o.text_out);
    if (o.kind == Kind::kOutputFolder) s = CheckWritableFolder(*o.text_out);
    if (!s.ok()) return Refuse(o.flag + ": " + s.error_message());
  }
  return -1;
}

// Set by Parse, so it is false before that, and also for a flag that was not registered.
bool CommandLine::Given(const std::string& flag) const {
  for (const Option& o : options_) {
    if (o.flag == flag) return o.given;
  }
  return false;
}

// An existing file must be writable itself, and its folder is checked in either case. When stat
// fails, the parent decides: below a regular file, the answer is that the parent is not a folder.
// Nothing is created.
util::Status CheckWritableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return util::FailedPreconditionError("cannot write " + path + ": it is a folder");
    }
    if (access(path.c_str(), W_OK) != 0) {
      return util::FailedPreconditionError("cannot write " + path + ": not writable");
    }
  }
  return WritableFolder(ParentOf(path), path);
}

// An existing folder is judged by itself, without its parent. Only the last level may be missing:
// with "dir" present, "dir/new" passes and "dir/new/deeper" does not.
util::Status CheckWritableFolder(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return util::FailedPreconditionError("cannot write into " + path + ": not a folder");
    }
    if (access(path.c_str(), W_OK | X_OK) != 0) {
      return util::FailedPreconditionError("cannot write into " + path + ": not writable");
    }
    return util::OkStatus();
  }
  return WritableFolder(ParentOf(path), path);
}

std::string ErrorText(const util::Status& status) { return status.error_message(); }

}  // namespace replay
