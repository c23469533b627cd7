#ifndef PERCEPTION_CALIBRATION_TIXML_HELPERS_TIXML_HELPERS_H_
#define PERCEPTION_CALIBRATION_TIXML_HELPERS_TIXML_HELPERS_H_

// Typed fields of XML calibration documents. A field is the text of the first child element of
// that name: <width>640</width> under <camera_model> is the field "width" of that node.
//
//   int width = 0;
//   bool ok = tixml_helpers::GetFieldScalar<int>(node, "width", /*required=*/true, &width);
//   std::vector<double> params;
//   ok = tixml_helpers::GetFieldVector<double>(node, "params", true, &params);  // "[1; 2; 3]"
//
// A required field that is missing or unreadable is logged at ERROR with the node printed; an
// optional one fails silently. Scalars fill the whole text but for blanks and line feeds around
// it; vectors are "[" values separated by ";" "]" and their numbers use only "0123456789.-e".

#include <string>
#include <vector>

#include "tinyxml.h"

namespace tixml_helpers {

bool GetFieldStr(const TiXmlNode* node, const std::string& name, bool required, std::string* str);

// The value read is stored even when the read fails ("12abc" stores 12, false).
template <typename T>
bool GetFieldScalar(const TiXmlNode* node, const std::string& name, bool required, T* value);

// Appends the values. On a required failure `values` is emptied.
template <typename T>
bool GetFieldVector(const TiXmlNode* node, const std::string& name, bool required,
                    std::vector<T>* values);

// The node and its subtree, indented by two blanks per level.
std::string NodeToString(const TiXmlNode* node);

}  // namespace tixml_helpers

#endif  // PERCEPTION_CALIBRATION_TIXML_HELPERS_TIXML_HELPERS_H_
