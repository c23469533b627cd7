/*
 * Converts a sequence's calibration to a protobuf text-format device profile and back. Reading
 * goes in two stages: a recursive parser turns the text into a tree of named nodes that keeps
 * every value as a string, then typed lookups convert those strings, check them and fill the
 * calibration. Writing streams the fields straight out without building a tree. Both directions
 * share the frame-name table and the distortion table, so an entry changed there affects the
 * writer and the reader together. Failures come back as a status, and the caller's output is
 * replaced only when the whole text has been accepted.
 */
#include "testing/sequence/text_profile.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "testing/sequence/csv.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// The first match wins when a name is repeated. The pointer refers into children, so it holds only
// while this node lives and its children are not changed.
const TextNode* TextNode::Find(const std::string& child) const {
  for (const TextNode& c : children) {
    if (c.name == child) return &c;
  }
  return nullptr;
}

// Keeps the order of the text; no match gives an empty vector. The pointers have the same lifetime
// limit as the one from Find.
std::vector<const TextNode*> TextNode::FindAll(const std::string& child) const {
  std::vector<const TextNode*> found;
  for (const TextNode& c : children) {
    if (c.name == child) found.push_back(&c);
  }
  return found;
}

namespace {

// One pass over the text with a single cursor, pos_, that the methods advance. After an error the
// cursor stays where parsing stopped, so a parser serves for one text only.
class Parser {
 public:
  Parser(const std::string& text, const std::string& source) : text_(text), source_(source) {}

  // Reads fields into parent until the closing character, which it consumes. A closing of 0 marks
  // the top level, where the end of the text is the normal end instead of an error.
  util::Status ParseFields(TextNode* parent, char closing) {
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size()) {
        if (closing != 0) return Error("message not closed");
        return util::OkStatus();
      }
      if (closing != 0 && text_[pos_] == closing) {
        ++pos_;
        return util::OkStatus();
      }
      std::string name;
      // Saved before the spaces after the name are skipped, since the value may begin on a later
      // line while messages about the field should point at its name.
      const int name_line = line_;
      if (!Identifier(&name)) return Error("expected a field name");
      SkipSpace();
      bool colon = false;
      if (Peek(':')) {
        ++pos_;
        colon = true;
        SkipSpace();
      }
      TextNode node;
      node.name = name;
      node.line = name_line;
      if (Peek('{') || Peek('<')) {
        // Both bracket styles of the text format are accepted, but a message must end with the
        // partner of the one that opened it.
        const char close = text_[pos_] == '{' ? '}' : '>';
        ++pos_;
        node.is_message = true;
        // Bounds the recursion, and with it the stack used by hostile or broken nesting: the 64th
        // level is accepted and the 65th refused.
        if (++depth_ > 64) return Error("messages nested too deeply");
        util::Status s = ParseFields(&node, close);
        --depth_;
        if (!s.ok()) return s;
      } else {
        // The colon is optional before a message, so both "p { }" and "p: { }" parse, but a scalar
        // needs it.
        if (!colon) return Error("expected ':' after " + name);
        if (!Scalar(&node.value)) return Error("expected a value for " + name);
      }
      parent->children.push_back(std::move(node));
      SkipSpace();
      // Takes at most one separator. In "a: 1;; b: 2" the second ';' reaches Identifier and is
      // reported as a missing field name.
      if (Peek(',') || Peek(';')) ++pos_;
    }
  }

 private:
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  // Skips blanks and '#' comments. A comment stops before its newline, so the newline branch
  // counts it; line_ is advanced nowhere else.
  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  bool Identifier(std::string* out) {
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   text_[pos_] == '_' || text_[pos_] == '.')) {
      ++pos_;
    }
    *out = text_.substr(start, pos_ - start);
    // An empty result means the current character cannot belong to a name, which is also how a
    // stray '}' at the top level is caught. A leading digit is refused too.
    return !out->empty() && !std::isdigit(static_cast<unsigned char>((*out)[0]));
  }

  // Reads a quoted string or a bare word. An empty quoted string is a valid value, while an empty
  // bare word is a failure.
  bool Scalar(std::string* out) {
    if (Peek('"') || Peek('\'')) {
      const char quote = text_[pos_++];
      std::string value;
      while (pos_ < text_.size() && text_[pos_] != quote) {
        if (text_[pos_] == '\n') return false;
        // Drops the backslash and lets the next line take the following character as it stands, so
        // an escaped quote does not end the string.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
        value += text_[pos_++];
      }
      if (!Peek(quote)) return false;
      ++pos_;
      *out = value;
      return true;
    }
    // The accepted characters cover numbers such as -1.5e+3 as well as enum names such as
    // FRAME_RATE_60_FPS; telling them apart is left to the code that reads the node.
    const size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                   std::string("_.+-").find(text_[pos_]) != std::string::npos)) {
      ++pos_;
    }
    *out = text_.substr(start, pos_ - start);
    return !out->empty();
  }

  util::Status Error(const std::string& what) const {
    return util::FailedPreconditionError(source_ + ":" + std::to_string(line_) + ": " + what);
  }

  // Held by reference, like source_, so both strings must outlive the parser.
  const std::string& text_;
  const std::string& source_;
  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
};

// Built on first use and never destroyed, so it stays valid during program exit. The ids must stay
// distinct, because FrameName searches the table backwards from id to name.
const std::map<std::string, int>& FrameIds() {
  static const auto* ids = new std::map<std::string, int>{
      {"CAMERA_ID_MOTION_TRACKING_PRIMARY", 0},
      {"CAMERA_ID_COLOR_PRIMARY", 1},
      {"CAMERA_ID_IR", 2},
      {"CAMERA_ID_DEPTH", 3},
      {"CAMERA_ID_MOTION_TRACKING_SECONDARY", 4},
      {"GLOBAL_UNITY", 31},
      {"ANDROID_FRAME", 40},
      {"UNITY", 41},
      {"OPENGL", 42},
      {"IMU_0", 100},
  };
  return *ids;
}

// An id outside the table becomes its decimal digits, which Reader::Frame accepts again: 40 gives
// ANDROID_FRAME, 7 gives "7".
std::string FrameName(int id) {
  for (const auto& entry : FrameIds()) {
    if (entry.second == id) return entry.first;
  }
  return std::to_string(id);
}

// Seventeen significant digits are enough for any finite double to be read back as the same value.
std::string Number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

void Vector2(std::ostringstream& out, const std::string& indent, const char* name, double x,
             double y) {
  out << indent << name << " { x: " << Number(x) << " y: " << Number(y) << " }\n";
}

void Vector3(std::ostringstream& out, const std::string& indent, const char* name,
             const Eigen::Vector3d& v) {
  out << indent << name << " { x: " << Number(v.x()) << " y: " << Number(v.y())
      << " z: " << Number(v.z()) << " }\n";
}

// Type key -> (oneof member, field names in the member, index of each field in the parameters).
struct Distortion {
  const char* model_type;
  const char* member;
  // Indexes start at 4, after the two focal lengths and the principal point. For a type with n
  // fields they must cover 4 to 3 + n without gaps, since the reader sizes the parameters from n.
  // The order here is the text's, not the parameters': k3 comes third but sits at index 8.
  std::vector<std::pair<const char*, int>> fields;
};

const std::vector<Distortion>& Distortions() {
  static const auto* table = new std::vector<Distortion>{
      {"calibu_fu_fv_u0_v0_w", "distortion_fov", {{"w", 4}}},
      {"calibu_fu_fv_u0_v0_k1_k2_k3", "distortion_poly3", {{"k0", 4}, {"k1", 5}, {"k2", 6}}},
      {"ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3",
       "distortion_opencv",
       {{"k1", 4}, {"k2", 5}, {"k3", 8}, {"p1", 6}, {"p2", 7}}},
  };
  return *table;
}

void WriteCamera(std::ostringstream& out, const CameraCalibration& camera) {
  const std::string in = "    ";
  out << "cameras {\n  key: " << camera.id << "\n  value {\n";
  // Left out when there is no positive readout time; the reader turns the absent field back into
  // 0.
  if (camera.readout_time_ns > 0) {
    out << in << "rolling_shutter_readout_time_nanoseconds: " << camera.readout_time_ns << "\n"
        << in << "rolling_shutter_direction: POS_Y_READOUT\n";
  }
  out << in << "camera_timestamp_alignment_nanoseconds: " << camera.timestamp_alignment_ns
      << "\n";
  out << in << "width: " << camera.width << "\n" << in << "height: " << camera.height << "\n";
  const std::vector<double>& p = camera.params;
  // Parameters missing from a short vector are written as 0 instead of being read past its end.
  Vector2(out, in, "focal_length", p.size() > 1 ? p[0] : 0.0, p.size() > 1 ? p[1] : 0.0);
  Vector2(out, in, "principal_point", p.size() > 3 ? p[2] : 0.0, p.size() > 3 ? p[3] : 0.0);
  bool written = false;
  for (const Distortion& d : Distortions()) {
    if (camera.model_type != d.model_type) continue;
    out << in << d.member << " {";
    for (const auto& field : d.fields) {
      out << " " << field.first << ": "
          << Number(field.second < static_cast<int>(p.size()) ? p[field.second] : 0.0);
    }
    out << " }\n";
    written = true;
  }
  // The profile has no plain pinhole: it is the polynomial lens with zero coefficients.
  if (!written) out << in << "distortion_poly3 { k0: 0 k1: 0 k2: 0 }\n";
  out << in << "exposure_timestamp_meaning: BEGINNING_OF_EXPOSURE\n";
  // Only two rates can be expressed: 60 and above is written as 60, anything lower as 30, so 59
  // reads back as 30.
  out << in << "frame_rate: " << (camera.frame_rate_hz >= 60 ? "FRAME_RATE_60_FPS" : "FRAME_RATE_30_FPS")
      << "\n";
  out << "  }\n}\n";
  // -1 stands for "no index". Nothing is written for it, and the reader restores -1 when a
  // camera's key has no entry.
  if (camera.camera_index != -1) {
    out << "camera_indexes { key: " << camera.id << " value: " << camera.camera_index << " }\n";
  }
}

// The key, the identity rotation, the zero biases and the zero alignments are constants here;
// ParseDeviceProfileText does not read them back.
void WriteImu(std::ostringstream& out, const ImuCalibration& imu) {
  const std::string in = "    ";
  out << "imus {\n  key: 100\n  value {\n";
  Vector3(out, in, "gyro_scale", imu.gyro_scale);
  Vector3(out, in, "gyro_misalignment", imu.gyro_misalignment);
  Vector3(out, in, "accel_scale", imu.accel_scale);
  Vector3(out, in, "accel_misalignment", imu.accel_misalignment);
  out << in << "gyro_q_accel { w: 1 x: 0 y: 0 z: 0 }\n";
  out << in << "gyro_noise_sigma: " << Number(imu.gyro_noise_sigma) << "\n";
  out << in << "gyro_bias_sigma: " << Number(imu.gyro_bias_sigma) << "\n";
  out << in << "accel_noise_sigma: " << Number(imu.accel_noise_sigma) << "\n";
  out << in << "accel_bias_sigma: " << Number(imu.accel_bias_sigma) << "\n";
  Vector3(out, in, "default_gyro_bias", Eigen::Vector3d::Zero());
  Vector3(out, in, "default_accel_bias", Eigen::Vector3d::Zero());
  out << in << "gyro_timestamp_alignment_nanoseconds: 0\n";
  out << in << "accel_timestamp_alignment_nanoseconds: 0\n";
  out << in << "gyro_type: GYROSCOPE_CALIBRATED\n";
  out << "  }\n}\n";
}

void WriteExtrinsic(std::ostringstream& out, const Extrinsic& e) {
  const Eigen::Vector4d q = e.a_T_b.quaternion();
  const Eigen::Vector3d p = e.a_T_b.translation();
  out << "extrinsic_calibrations {\n  frame_a_id: " << FrameName(e.frame_a)
      << "\n  frame_b_id: " << FrameName(e.frame_b) << "\n  a_t_b {\n";
  Vector3(out, "    ", "p", p);
  // The vector holds x, y, z, w, so w is element 3 although it is written first. The reader fills
  // the same positions.
  out << "    q { w: " << Number(q(3)) << " x: " << Number(q(0)) << " y: " << Number(q(1))
      << " z: " << Number(q(2)) << " }\n  }\n}\n";
}

constexpr double kInt32Max = 2147483647.0;
constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63

// Numbers of a parsed node; absent fields read as 0, as protobuf does.
class Reader {
 public:
  explicit Reader(const std::string& source) : source_(source) {}

  // The output is set to 0 first, so an absent field or a null node succeeds with 0. Only a field
  // that is present but malformed fails.
  bool Double(const TextNode* node, const char* field, double* out) {
    *out = 0.0;
    const TextNode* f = node == nullptr ? nullptr : node->Find(field);
    if (f == nullptr) return true;
    char* end = nullptr;
    const double v = std::strtod(f->value.c_str(), &end);
    // The whole value must be consumed: "12abc" stops at 'a' and an empty value never moves end,
    // so both are refused.
    if (f->is_message || end == f->value.c_str() || *end != '\0') {
      return Fail(f->line, std::string("field ") + field + " is not a number: '" + f->value + "'");
    }
    // strtod accepts "nan" and "inf", and turns an overflow such as 1e999 into infinity.
    if (!std::isfinite(v)) {
      return Fail(f->line,
                  std::string("field ") + field + " is not a finite number: '" + f->value + "'");
    }
    *out = v;
    return true;
  }

  // An integer in [lowest, highest] (doubles that hold integers exactly); the range is checked
  // before the conversion, which is undefined outside it.
  bool Int(const TextNode* node, const char* field, double lowest, double highest, int64_t* out) {
    *out = 0;
    const TextNode* f = node == nullptr ? nullptr : node->Find(field);
    double v = 0.0;
    // An absent field returns true with 0, before any range test; a field that Double refused
    // returns false with the status already set.
    if (f == nullptr || !Double(node, field, &v)) return f == nullptr;
    // highest + 1 is exact for 2^31 - 1 and rounds to 2^63 for 2^63 - 1: an exclusive bound.
    if (v != std::floor(v) || v < lowest || v >= highest + 1.0) {
      return Fail(f->line, std::string("field ") + field + " is not an integer in its range: '" +
                               f->value + "'");
    }
    *out = static_cast<int64_t>(v);
    return true;
  }
  // Accepts -2147483648 to 2147483647, so a caller can narrow the result to a 32-bit int without
  // changing it.
  bool Int32(const TextNode* node, const char* field, int64_t* out) {
    return Int(node, field, -kInt32Max - 1.0, kInt32Max, out);
  }
  bool Int64(const TextNode* node, const char* field, int64_t* out) {
    return Int(node, field, -kInt64Limit, kInt64Limit - 1.0, out);
  }

  // Greater than zero; `line` names the message when the field is absent.
  bool Positive(const TextNode* node, int line, const char* field, double* out) {
    // An absent field reads as 0 here and therefore fails the test below, which makes the field
    // required.
    if (!Double(node, field, out)) return false;
    if (*out > 0.0) return true;
    const TextNode* f = node == nullptr ? nullptr : node->Find(field);
    return Fail(f != nullptr ? f->line : line,
                std::string("field ") + field + " must be positive, got " +
                    (f != nullptr ? "'" + f->value + "'" : std::string("none")));
  }

  // Tries the name table first, then a plain integer. Unlike the numeric lookups, it needs a
  // non-null node and treats an absent field as an error.
  bool Frame(const TextNode* node, const char* field, int* out) {
    const TextNode* f = node->Find(field);
    if (f == nullptr) return Fail(node->line, std::string("extrinsic without ") + field);
    auto it = FrameIds().find(f->value);
    if (it != FrameIds().end()) {
      *out = it->second;
      return true;
    }
    int64_t v = 0;
    if (!Int32(node, field, &v)) return false;
    *out = static_cast<int>(v);
    return true;
  }

  // Returns false so that a check can record its message and fail in one statement.
  bool Fail(int line, const std::string& what) {
    status_ = LineError(source_, line, what);
    return false;
  }

  // Meaningful after a lookup has returned false; callers return it at once.
  const util::Status& status() const { return status_; }

 private:
  const std::string& source_;
  util::Status status_;
};

}  // namespace

// Parses into a local tree first, so root keeps its old content on failure.
util::Status ParseTextFormat(const std::string& text, const std::string& source, TextNode* root) {
  TextNode result;
  result.is_message = true;
  Parser parser(text, source);
  util::Status s = parser.ParseFields(&result, 0);
  if (!s.ok()) return s;
  *root = std::move(result);
  return util::OkStatus();
}

std::string DeviceProfileText(const SequenceCalibration& calibration) {
  std::ostringstream out;
  out << "# Device profile (text format of brenvik.DeviceProfileProto).\n";
  for (const CameraCalibration& camera : calibration.cameras) WriteCamera(out, camera);
  WriteImu(out, calibration.imu);
  for (const Extrinsic& e : calibration.extrinsics) WriteExtrinsic(out, e);
  return out.str();
}

// Fields are looked up by name, so their order does not matter and unknown ones are ignored.
// Everything is gathered in a local result that replaces calibration at the end.
util::Status ParseDeviceProfileText(const std::string& text, const std::string& source,
                                    SequenceCalibration* calibration) {
  TextNode root;
  util::Status s = ParseTextFormat(text, source, &root);
  if (!s.ok()) return s;
  Reader r(source);
  SequenceCalibration result;
  // Collected before the cameras, so an index entry may stand before or after its camera in the
  // text. For a repeated key the last entry wins.
  std::map<int64_t, int64_t> indexes;
  for (const TextNode* entry : root.FindAll("camera_indexes")) {
    int64_t key = 0, value = 0;
    if (!r.Int32(entry, "key", &key) || !r.Int32(entry, "value", &value)) return r.status();
    indexes[key] = value;
  }
  for (const TextNode* entry : root.FindAll("cameras")) {
    int64_t key = 0;
    if (!r.Int32(entry, "key", &key)) return r.status();
    const TextNode* value = entry->Find("value");
    CameraCalibration camera;
    camera.id = static_cast<int>(key);
    int64_t width = 0, height = 0, readout = 0, alignment = 0;
    // Left without initial values because Double assigns its output before it can return.
    double fu, fv, u0, v0;
    if (!r.Int(value, "width", 1.0, kInt32Max, &width) ||
        !r.Int(value, "height", 1.0, kInt32Max, &height) ||
        !r.Int64(value, "rolling_shutter_readout_time_nanoseconds", &readout) ||
        !r.Int64(value, "camera_timestamp_alignment_nanoseconds", &alignment) ||
        !r.Double(value ? value->Find("focal_length") : nullptr, "x", &fu) ||
        !r.Double(value ? value->Find("focal_length") : nullptr, "y", &fv) ||
        !r.Double(value ? value->Find("principal_point") : nullptr, "x", &u0) ||
        !r.Double(value ? value->Find("principal_point") : nullptr, "y", &v0)) {
      return r.status();
    }
    camera.width = static_cast<int>(width);
    camera.height = static_cast<int>(height);
    // A negative readout time is treated like an absent one.
    camera.readout_time_ns = readout > 0 ? readout : 0;
    camera.timestamp_alignment_ns = alignment;
    camera.params = {fu, fv, u0, v0};
    const TextNode* rate = value ? value->Find("frame_rate") : nullptr;
    camera.frame_rate_hz = rate != nullptr && rate->value == "FRAME_RATE_60_FPS" ? 60 : 30;
    bool found = false;
    for (const Distortion& d : Distortions()) {
      const TextNode* member = value ? value->Find(d.member) : nullptr;
      if (member == nullptr) continue;
      camera.model_type = d.model_type;
      // Sized before the loop because Double writes through pointers to the elements. Five OpenCV
      // fields give nine parameters, so the highest index, 8, is the last element.
      camera.params.resize(4 + d.fields.size(), 0.0);
      for (const auto& field : d.fields) {
        if (!r.Double(member, field.first, &camera.params[field.second])) return r.status();
      }
      found = true;
      // With several distortion members present, the first in table order is used, not the first
      // in the text.
      break;
    }
    if (!found) {
      return LineError(source, entry->line, "camera " + std::to_string(key) + " has no distortion");
    }
    auto index = indexes.find(key);
    camera.camera_index = index == indexes.end() ? -1 : static_cast<int>(index->second);
    result.cameras.push_back(camera);
  }
  const std::vector<const TextNode*> imus = root.FindAll("imus");
  if (imus.empty()) {
    return util::FailedPreconditionError(source + ": no imus entry (the IMU's noise sigmas)");
  }
  // Every entry writes into the same result.imu, whatever its key, so values from a later entry
  // replace earlier ones.
  for (const TextNode* entry : imus) {
    const TextNode* value = entry->Find("value");
    const int line = value != nullptr ? value->line : entry->line;
    if (!r.Positive(value, line, "gyro_noise_sigma", &result.imu.gyro_noise_sigma) ||
        !r.Positive(value, line, "accel_noise_sigma", &result.imu.accel_noise_sigma) ||
        !r.Positive(value, line, "gyro_bias_sigma", &result.imu.gyro_bias_sigma) ||
        !r.Positive(value, line, "accel_bias_sigma", &result.imu.accel_bias_sigma)) {
      return r.status();
    }
    // An absent vector keeps the identity, as the runtime's conversion does.
    for (const auto& field : {std::make_pair("gyro_scale", &result.imu.gyro_scale),
                              std::make_pair("gyro_misalignment", &result.imu.gyro_misalignment),
                              std::make_pair("accel_scale", &result.imu.accel_scale),
                              std::make_pair("accel_misalignment", &result.imu.accel_misalignment)}) {
      const TextNode* v = value != nullptr ? value->Find(field.first) : nullptr;
      if (v == nullptr) continue;
      Eigen::Vector3d& out = *field.second;
      // Once the vector is present, its absent components read as 0 and do not keep the identity's
      // value.
      if (!r.Double(v, "x", &out.x()) || !r.Double(v, "y", &out.y()) ||
          !r.Double(v, "z", &out.z())) {
        return r.status();
      }
    }
  }
  for (const TextNode* entry : root.FindAll("extrinsic_calibrations")) {
    Extrinsic e;
    if (!r.Frame(entry, "frame_a_id", &e.frame_a) || !r.Frame(entry, "frame_b_id", &e.frame_b)) {
      return r.status();
    }
    const TextNode* t = entry->Find("a_t_b");
    const TextNode* p = t ? t->Find("p") : nullptr;
    const TextNode* q = t ? t->Find("q") : nullptr;
    Eigen::Vector3d position;
    Eigen::Vector4d quaternion;
    if (!r.Double(p, "x", &position.x()) || !r.Double(p, "y", &position.y()) ||
        !r.Double(p, "z", &position.z()) || !r.Double(q, "x", &quaternion(0)) ||
        !r.Double(q, "y", &quaternion(1)) || !r.Double(q, "z", &quaternion(2)) ||
        !r.Double(q, "w", &quaternion(3))) {
      return r.status();
    }
    // A missing q reads as four zeros, which is no rotation, so it is caught here before the
    // transformation is built.
    if (quaternion.norm() == 0.0) {
      return LineError(source, entry->line, "extrinsic " + FrameName(e.frame_a) + " to " +
                                                FrameName(e.frame_b) + " has no rotation");
    }
    e.a_T_b = Rigid(quaternion, position);
    result.extrinsics.push_back(e);
  }
  *calibration = std::move(result);
  return util::OkStatus();
}

}  // namespace replay
