/*
 * Reads typed values from the children of an XML node. GetFieldStr locates the text, and the
 * scalar and vector readers trim it and convert it through one strict number parser. The required
 * switch does not change what counts as valid: it turns on error logging and, for a failed vector
 * conversion, the clearing of the output.
 */
#include "perception/calibration/tixml_helpers/tixml_helpers.h"

#include <locale>
#include <sstream>

#include "base/logging/logging.h"

namespace tixml_helpers {
namespace {

// Blanks and line feeds only: tabs and carriage returns stay.
std::string TrimSpaces(const std::string& s) {
  const size_t first = s.find_first_not_of(" \n");
  // Text made of blanks alone has no first position, and substr would throw if given npos.
  if (first == std::string::npos) return "";
  const size_t last = s.find_last_not_of(" \n");
  return s.substr(first, last - first + 1);
}

std::string ContentsOf(const TiXmlNode* node) {
  return std::string("Contents of <") + node->Value() + ">:\n" + NodeToString(node);
}

template <typename T>
bool ReadWhole(const std::string& text, T* value) {
  std::istringstream in(text);
  // Keeps "." as the decimal point whatever global locale the process has set.
  in.imbue(std::locale::classic());
  in >> *value;
  // End of input is reached only if the number used up the whole text. Reading "1.5" as int stops
  // at the dot and gives false.
  return !in.fail() && in.eof();
}

}  // namespace

std::string NodeToString(const TiXmlNode* node) {
  TiXmlPrinter printer;
  printer.SetIndent("  ");
  node->Accept(&printer);
  return printer.Str();
}

bool GetFieldStr(const TiXmlNode* node, const std::string& name, bool required,
                 std::string* str) {
  CHECK_NOTNULL(str);
  const TiXmlNode* child = node->FirstChild(name.c_str());
  if (child == nullptr) {
    if (required) {
      LOG(ERROR) << "Expected <" << name << "> tag, but tag not found.";
      LOG(ERROR) << ContentsOf(node);
    }
    return false;
  }
  const TiXmlNode* content = child->FirstChild();
  // An empty element such as <width></width> has no child node at all.
  if (content == nullptr) {
    if (required) {
      LOG(ERROR) << "Expected something inside <" << name << "> tag.";
      LOG(ERROR) << ContentsOf(node);
    }
    return false;
  }
  // Only the first child node is looked at, so an element or comment placed before the text makes
  // the field unreadable.
  const TiXmlText* text = content->ToText();
  if (text == nullptr) {
    if (required) {
      LOG(ERROR) << "Expected text inside <" << name << "> tag.";
      LOG(ERROR) << ContentsOf(node);
    }
    return false;
  }
  *str = text->Value();
  return true;
}

template <typename T>
bool GetFieldScalar(const TiXmlNode* node, const std::string& name, bool required, T* value) {
  std::string text;
  // GetFieldStr has already logged the reason, so nothing is added here.
  if (!GetFieldStr(node, name, required, &text)) return false;
  if (ReadWhole(TrimSpaces(text), value)) return true;
  if (required) {
    LOG(ERROR) << "Error converting <" << name << "> contents '" << text
               << "' to scalar type.\n"
               << ContentsOf(node);
  }
  return false;
}

template <typename T>
bool GetFieldVector(const TiXmlNode* node, const std::string& name, bool required,
                    std::vector<T>* values) {
  std::string text;
  if (!GetFieldStr(node, name, required, &text)) return false;
  const std::string trimmed = TrimSpaces(text);
  auto fail = [&] {
    if (required) {
      LOG(ERROR) << "Error converting the vector '" << trimmed << "' to scalar values.\n"
                 << ContentsOf(node);
      values->clear();
    }
    return false;
  };
  // "[]" is too short and fails, while "[ ]" passes and succeeds below with no values.
  if (trimmed.size() < 3 || trimmed.front() != '[' || trimmed.back() != ']') return fail();
  const std::string inner = TrimSpaces(trimmed.substr(1, trimmed.size() - 2));
  if (inner.empty()) return true;
  // Rejecting a trailing separator here means "[1; 2;]" fails before any value has been appended.
  if (inner.back() == ';') return fail();
  size_t start = 0;
  while (true) {
    // For "[1; 2.5]" the first piece is "1", the separator is at index 1 and the next piece starts
    // at 2, giving "2.5" once trimmed.
    const size_t end = inner.find(';', start);
    const std::string piece =
        TrimSpaces(inner.substr(start, end == std::string::npos ? std::string::npos : end - start));
    T value{};
    // The character test shuts out forms the stream might accept, such as "+1" or "1E3". As int,
    // "2.5" passes it but fails in ReadWhole.
    if (piece.find_first_not_of("0123456789.-e") != std::string::npos || piece.empty() ||
        !ReadWhole(piece, &value)) {
      return fail();
    }
    values->push_back(value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// The template bodies are visible only in this source file, so other files can link just these
// double and int versions; a new type needs its own line here.
template bool GetFieldScalar<double>(const TiXmlNode*, const std::string&, bool, double*);
template bool GetFieldScalar<int>(const TiXmlNode*, const std::string&, bool, int*);
template bool GetFieldVector<double>(const TiXmlNode*, const std::string&, bool,
                                     std::vector<double>*);
template bool GetFieldVector<int>(const TiXmlNode*, const std::string&, bool, std::vector<int>*);

}  // namespace tixml_helpers
