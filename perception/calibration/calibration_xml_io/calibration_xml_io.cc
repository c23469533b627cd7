/*
 * Turns a parsed TinyXML document into cameras, IMU models and frame-to-frame transforms, and
 * merges them into a calibration config. ParseCalibrationXml walks the children of the single
 * <rig> element and hands each node to a helper in the internal namespace. The helpers log what
 * they reject and report it through a bool, a null model or a three-valued int. Results gather in
 * local maps first, and the config is written only after every node has been accepted, so a failed
 * parse leaves it as it was. Strictness decides whether a readable but unusable camera or rotation
 * ends the parse or is skipped with a warning.
 */
#include "perception/calibration/calibration_xml_io/calibration_xml_io.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/calibration/tixml_helpers/tixml_helpers.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

namespace calibration_xml_io {

const char kImuTagValue[] = "intrinsic_imu_calibration";

namespace internal {

const char kIntrinsicsTagValue[] = "intrinsics";
const char kCrossTermsTagValue[] = "crossterms";
const char kGSensitivityTagValue[] = "g_sensitivity";
const char kBiasTermsTagValue[] = "b_w_b_a";

namespace {

using tixml_helpers::NodeToString;
using Transformation = geometry_toolbox::TypedTransformation<double>;

// Cutoff in radians that ParseCameraXml stores when no <cutoff_angle> is read.
// BuildCameraModelFromXml compares against this same constant to decide whether the cutoff is
// enabled, so both must keep using it.
constexpr double kNoCutoff = 3.141592653589793;
constexpr double kDegreesToRadians = 0.017453292519943295;

std::string CameraContents(const TiXmlNode* node) {
  return "Contents of <camera>:\n" + NodeToString(node);
}

std::string TransformContents(const TiXmlNode* node) {
  return "Contents of transform node:\n" + NodeToString(node);
}

}  // namespace

// Fills camera_parameters field by field and keeps going after most errors, so that one run logs
// as many problems as possible. On false the struct may therefore be partly filled. Strictness
// matters in one place only: a rolling shutter camera without a direction.
bool ParseCameraXml(const TiXmlNode* camera_node, const Strictness& strictness,
                    CameraParameters* camera_parameters) {
  CHECK_NOTNULL(camera_node);
  CHECK_NOTNULL(camera_parameters);
  if (camera_node->Type() != TiXmlNode::TINYXML_ELEMENT) {
    LOG(ERROR) << "Expected a TinyXML element. Exiting";
    return false;
  }
  if (std::string(camera_node->Value()) != "camera") {
    LOG(ERROR) << "Expected <camera> tag.  Got <" << camera_node->Value() << ">";
    return false;
  }
  const TiXmlNode* model_node = camera_node->FirstChild("camera_model");
  if (model_node == nullptr) {
    LOG(ERROR) << "Expected <camera_model> tag, but tag not found.";
    LOG(ERROR) << CameraContents(camera_node);
    return false;
  }
  const TiXmlElement* model = model_node->ToElement();
  if (model == nullptr) {
    LOG(ERROR) << "Error converting <camera_model> to elem.";
    LOG(ERROR) << CameraContents(camera_node);
    return false;
  }
  bool ok = true;
  int index = -1;
  if (model->QueryIntAttribute("index", &index) != TIXML_SUCCESS) {
    LOG(ERROR) << "Error reading 'index' attribute from <camera_model>";
    LOG(ERROR) << CameraContents(camera_node);
    ok = false;
  } else {
    camera_parameters->index = index;
  }
  const char* type = model->Attribute("type");
  if (type == nullptr) {
    LOG(ERROR) << "Error reading 'type' attribute from <camera_model>";
    LOG(ERROR) << CameraContents(camera_node);
    ok = false;
  } else {
    camera_parameters->type = type;
  }

  const std::string readout_name = "rolling_shutter_readout_time";
  double readout = 0.0;
  // The readout time may be given as a child element or as an attribute of <camera_model>, but not
  // both. With neither, readout stays 0.0, which the rest of the code treats as having no rolling
  // shutter.
  const bool child_read =
      tixml_helpers::GetFieldScalar<double>(model, readout_name, /*required=*/false, &readout);
  const char* readout_attribute = model->Attribute(readout_name.c_str());
  if (readout_attribute != nullptr && child_read) {
    LOG(ERROR) << "Error reading '" << readout_name << "' attribute from <camera_model>. "
               << "It is defined both as attribute and child element. .\n"
               << CameraContents(camera_node);
    ok = false;
  } else if (readout_attribute != nullptr &&
             model->QueryDoubleAttribute(readout_name.c_str(), &readout) != TIXML_SUCCESS) {
    LOG(ERROR) << "Error reading '" << readout_name
               << "' attribute from <camera_model>. Expected double value.\n"
               << CameraContents(camera_node);
    ok = false;
  }
  // This check comes after both ways of reading the value, so it covers the child element and the
  // attribute alike.
  if (readout < 0.0) {
    LOG(ERROR) << "Error reading '" << readout_name
               << "' from <camera_model>. Expected a non-negative value, got " << readout << ".\n"
               << CameraContents(camera_node);
    ok = false;
  }
  camera_parameters->readout_time = readout;

  std::string direction;
  if (!tixml_helpers::GetFieldStr(model, "rolling_shutter_direction", /*required=*/false,
                                  &direction)) {
    // A missing direction matters only when rows are read out over time. With a readout of 0.02
    // and no direction, kStrict fails while the lenient mode falls back to vertical; with a
    // readout of 0 both modes accept it.
    if (strictness == kStrict && readout > 0.0) {
      LOG(ERROR) << "No rolling shutter direction specified for a rolling shutter camera.";
      ok = false;
    }
    camera_parameters->direction = camera_models::kVertical;
  } else if (direction == "horizontal") {
    camera_parameters->direction = camera_models::kHorizontal;
  } else if (direction == "vertical") {
    camera_parameters->direction = camera_models::kVertical;
  } else {
    LOG(ERROR) << "Error reading 'rolling_shutter_direction' from <camera_model>. Expected either "
                  "'horizontal' or 'vertical', got "
               << direction << ".\n"
               << CameraContents(camera_node);
    ok = false;
  }

  // The call stands to the left of && so that it still runs when ok is already false. Swapping the
  // operands would skip the remaining fields after the first error, and their problems would go
  // unreported.
  ok = tixml_helpers::GetFieldScalar<int>(model, "width", true, &camera_parameters->width) && ok;
  ok = tixml_helpers::GetFieldScalar<int>(model, "height", true, &camera_parameters->height) && ok;
  ok = tixml_helpers::GetFieldVector<double>(model, "params", true, &camera_parameters->params) &&
       ok;

  // The XML gives the angle in degrees and the struct holds radians: 90 becomes about 1.5708. The
  // fallback constant is already in radians and must not be scaled.
  double cutoff = 0.0;
  camera_parameters->cutoff_angle =
      tixml_helpers::GetFieldScalar<double>(model, "cutoff_angle", false, &cutoff)
          ? cutoff * kDegreesToRadians
          : kNoCutoff;
  return ok;
}

// Parses one <camera> node and has the factory build the model. Null means either that the XML was
// rejected or that the parsed values give no usable model; the caller tells the two apart with
// IsCameraNodeWellFormed. cam_index is written before the parse result is checked, so it is set on
// the null paths too.
template <typename T>
std::unique_ptr<camera_models::CameraModel<T>> BuildCameraModelFromXml(
    const TiXmlNode* camera_node, const camera_models::CameraModelFactoryBase<T>& factory,
    const Strictness& strictness, int* cam_index) {
  CHECK_NOTNULL(cam_index);
  CameraParameters parameters;
  const bool parsed = ParseCameraXml(camera_node, strictness, &parameters);
  *cam_index = parameters.index;
  if (!parsed) {
    LOG(ERROR) << "Error parsing camera XML. Returning null cam.";
    return nullptr;
  }
  // A size that is not positive, or a focal length that is zero or not finite, gives no usable
  // pixel: such a camera is refused like one the factory refuses.
  const bool bad_focal =
      parameters.params.size() >= 2 &&
      !(std::isfinite(parameters.params[0]) && std::isfinite(parameters.params[1]) &&
        parameters.params[0] != 0.0 && parameters.params[1] != 0.0);
  // The focal test looks at the first two parameters. With fewer than two, bad_focal stays false
  // and the decision is left to the factory.
  if (parameters.width <= 0 || parameters.height <= 0 || bad_focal) {
    LOG(ERROR) << "Error constructing camera model of type '" << parameters.type
               << "'. Returning null cam.";
    return nullptr;
  }
  // The Map is a view of parameters.params, not a copy, so the vector must stay alive and
  // unchanged until the factory returns.
  std::unique_ptr<camera_models::CameraModel<T>> model = factory.BuildCameraModel(
      parameters.type,
      Eigen::Map<const camera_models::VectorX<double>>(parameters.params.data(),
                                                       parameters.params.size()),
      parameters.width, parameters.height);
  if (model == nullptr) {
    LOG(ERROR) << "Error constructing camera model of type '" << parameters.type
               << "'. Returning null cam.";
    return nullptr;
  }
  // A readout time of zero leaves the model's shutter settings as the factory made them, and the
  // parsed direction is then not used.
  if (parameters.readout_time > 0.0) {
    model->set_shutter_readout_time(parameters.readout_time);
    model->set_rolling_shutter_direction(parameters.direction);
  }
  // The exact comparison of doubles works here because the parser stores the constant itself, with
  // no arithmetic, when the tag is absent.
  model->set_cutoff_angle(parameters.cutoff_angle != kNoCutoff, parameters.cutoff_angle);
  return model;
}

// The template body lives in this source file, so other files can link only against the scalar
// types instantiated here. Support for another type needs its own line, both here and for
// ParseCalibrationXml.
template std::unique_ptr<camera_models::CameraModel<double>> BuildCameraModelFromXml<double>(
    const TiXmlNode*, const camera_models::CameraModelFactoryBase<double>&, const Strictness&,
    int*);

namespace {

// Reads by a scanf pattern; the count is sscanf's (-1 for an empty text).
template <int N>
int ScanNumbers(const std::string& text, const char* pattern, double* values);

// sscanf needs one pointer per conversion, hence a specialization for each count. N must match the
// number of %lf in the pattern, and values must have room for N doubles; a pattern with more
// conversions than pointers is undefined behavior.
template <>
int ScanNumbers<9>(const std::string& text, const char* pattern, double* v) {
  return std::sscanf(text.c_str(), pattern, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7,
                     v + 8);
}

template <>
int ScanNumbers<12>(const std::string& text, const char* pattern, double* v) {
  return std::sscanf(text.c_str(), pattern, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7,
                     v + 8, v + 9, v + 10, v + 11);
}

template <>
int ScanNumbers<36>(const std::string& text, const char* pattern, double* v) {
  return std::sscanf(text.c_str(), pattern, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7,
                     v + 8, v + 9, v + 10, v + 11, v + 12, v + 13, v + 14, v + 15, v + 16, v + 17,
                     v + 18, v + 19, v + 20, v + 21, v + 22, v + 23, v + 24, v + 25, v + 26,
                     v + 27, v + 28, v + 29, v + 30, v + 31, v + 32, v + 33, v + 34, v + 35);
}

}  // namespace

// Reads a 6 x 6 matrix written row by row, with commas between columns and semicolons between
// rows. A blank in the pattern matches any amount of white space, even none, but a comma must
// directly follow its number: "[1 , 2" stops after one value. On failure the output stays all
// zero.
bool ParseCrossTerm(const std::string& text, Eigen::Matrix<double, 6, 6>* cross_term) {
  CHECK_NOTNULL(cross_term);
  cross_term->setZero();
  double v[36] = {0};
  const int count = ScanNumbers<36>(
      text,
      " [ %lf, %lf, %lf, %lf, %lf, %lf; %lf, %lf, %lf, %lf, %lf, %lf; %lf, %lf, %lf, %lf, %lf, "
      "%lf; %lf, %lf, %lf, %lf, %lf, %lf; %lf, %lf, %lf, %lf, %lf, %lf; %lf, %lf, %lf, %lf, %lf, "
      "%lf ] ",
      v);
  if (count < 36) {
    LOG(ERROR) << "Error converting '" << text << "' to 6 x 6 matrix. Only " << count
               << " entries found";
    return false;
  }
  // The values lie in row order, so row 2, column 3 comes from v[15].
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) (*cross_term)(r, c) = v[6 * r + c];
  }
  return true;
}

// Works like ParseCrossTerm for a 3 x 3 matrix, and also leaves zeros on failure. For example,
// "[1, 2, 3]" yields a count of 3, which is below 9 and is refused.
bool ParseGSensitivity(const std::string& text, Eigen::Matrix3d* g_sensitivity) {
  CHECK_NOTNULL(g_sensitivity);
  g_sensitivity->setZero();
  double v[9] = {0};
  const int count = ScanNumbers<9>(
      text, " [ %lf, %lf, %lf ; %lf, %lf, %lf ; %lf, %lf, %lf ] ", v);
  if (count < 9) {
    LOG(ERROR) << "Error converting '" << text << "' to 3 x 3 matrix. Only " << count
               << " entries found";
    return false;
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) (*g_sensitivity)(r, c) = v[3 * r + c];
  }
  return true;
}

// Reads one IMU node into separate outputs. The tag name of the node is not checked here; the
// caller selects nodes by kImuTagValue. Some errors only clear ok so that later fields are still
// examined, while errors around <intrinsics> return at once, so on false the outputs may be partly
// filled.
bool ParseImuXml(const TiXmlNode* imu_node, Eigen::Matrix<double, 16, 1>* intrinsics,
                 Eigen::Matrix<double, 6, 1>* bias_terms, Eigen::Vector4d* noise_terms,
                 Eigen::Matrix3d* g_sensitivity_matrix, bool* g_sensitivity_enabled,
                 int* imu_index, std::string* imu_type) {
  CHECK_NOTNULL(imu_node);
  CHECK_NOTNULL(intrinsics);
  CHECK_NOTNULL(bias_terms);
  CHECK_NOTNULL(noise_terms);
  CHECK_NOTNULL(g_sensitivity_matrix);
  CHECK_NOTNULL(g_sensitivity_enabled);
  CHECK_NOTNULL(imu_index);
  CHECK_NOTNULL(imu_type);
  // All outputs are reset first, so values the caller left in them cannot pass for parsed ones and
  // optional fields have a defined default.
  intrinsics->setZero();
  bias_terms->setZero();
  noise_terms->setZero();
  g_sensitivity_matrix->setZero();
  *g_sensitivity_enabled = false;
  *imu_index = -1;
  imu_type->clear();
  const TiXmlElement* element = imu_node->ToElement();
  if (imu_node->Type() != TiXmlNode::TINYXML_ELEMENT || element == nullptr) {
    LOG(ERROR) << "Expected a TinyXML element. Exiting";
    return false;
  }
  const std::string contents =
      std::string("Contents of <") + imu_node->Value() + ">";
  bool ok = true;
  if (element->QueryIntAttribute("imu_id", imu_index) != TIXML_SUCCESS) {
    LOG(ERROR) << "Error reading 'imu_id' attribute from <" << kImuTagValue << ">";
    LOG(ERROR) << contents << "\n" << NodeToString(imu_node);
    ok = false;
  }
  const char* type = element->Attribute("type");
  if (type == nullptr) {
    LOG(ERROR) << "Error reading 'type' attribute from <" << kImuTagValue << ">";
    LOG(ERROR) << contents << ":\n" << NodeToString(imu_node);
    ok = false;
  } else {
    *imu_type = type;
  }
  // The position in this array is the index into noise_terms: gyro noise goes to 0, gyro bias to
  // 1, accel noise to 2 and accel bias to 3. Reordering the names would silently reorder the
  // vector.
  const char* sigma_names[4] = {"gyro_noise_sigma", "gyro_bias_sigma", "accel_noise_sigma",
                                "accel_bias_sigma"};
  for (int i = 0; i < 4; ++i) {
    ok = tixml_helpers::GetFieldScalar<double>(imu_node, sigma_names[i], true, &(*noise_terms)(i)) &&
         ok;
  }
  std::vector<double> biases;
  if (!tixml_helpers::GetFieldVector<double>(imu_node, kBiasTermsTagValue, true, &biases)) {
    ok = false;
  } else if (biases.size() != 6) {
    LOG(ERROR) << "Error parsing <" << kBiasTermsTagValue << ">:\nWrong size: [" << biases.size()
               << "]. Expected size: [" << 6 << "].";
    LOG(ERROR) << contents << ":\n" << NodeToString(imu_node);
    ok = false;
  } else {
    for (int i = 0; i < 6; ++i) (*bias_terms)(i) = biases[i];
  }

  std::string intrinsics_text, cross_terms_text;
  const bool has_intrinsics =
      tixml_helpers::GetFieldStr(imu_node, kIntrinsicsTagValue, false, &intrinsics_text);
  const bool has_cross_terms =
      tixml_helpers::GetFieldStr(imu_node, kCrossTermsTagValue, false, &cross_terms_text);
  // Both tags lead to the same 16 intrinsics, one directly and one by way of the 6 x 6 matrix, so
  // having both would leave it open which one wins.
  if (has_intrinsics && has_cross_terms) {
    LOG(ERROR) << "<" << kIntrinsicsTagValue << "> tag and <" << kCrossTermsTagValue << "> tag"
               << " are both found.\n";
    return false;
  }
  if (has_intrinsics) {
    std::vector<double> values;
    if (!tixml_helpers::GetFieldVector<double>(imu_node, kIntrinsicsTagValue, true, &values)) {
      return false;
    }
    if (values.size() != 16) {
      LOG(ERROR) << "Error parsing <" << kIntrinsicsTagValue << ">:\nWrong size: ["
                 << values.size() << "]. Expected size: [" << 16 << "].";
      LOG(ERROR) << contents << ":\n" << NodeToString(imu_node);
      return false;
    }
    for (int i = 0; i < 16; ++i) (*intrinsics)(i) = values[i];
  } else {
    // This branch runs whenever <intrinsics> was not read, whether or not <crossterms> was found.
    // Text that does not yield 36 numbers clears ok, which is how a node with neither tag is
    // refused.
    imu_toolbox::Matrix6d cross_term;
    if (ParseCrossTerm(cross_terms_text, &cross_term)) {
      imu_toolbox::ExtractImuIntrinsicsFromCrossTerm(cross_term, intrinsics);
    } else {
      ok = false;
    }
  }
  // This tag is optional. Without it the matrix stays zero and the enabled flag stays false, and
  // the node is still valid.
  std::string g_text;
  if (tixml_helpers::GetFieldStr(imu_node, kGSensitivityTagValue, false, &g_text)) {
    ok = ParseGSensitivity(g_text, g_sensitivity_matrix) && ok;
    *g_sensitivity_enabled = true;
  }
  return ok;
}

// Reads <A_T_B> as three rows of four numbers. An absent tag returns false without logging, since
// the transform may be given by <A_p_B> and <A_q_B> instead. The output is written only on
// success.
bool ExtractTransformMatrix(const TiXmlNode* node, Eigen::Matrix<double, 3, 4>* a_T_b_mat) {
  CHECK_NOTNULL(a_T_b_mat);
  std::string text;
  if (!tixml_helpers::GetFieldStr(node, "A_T_B", false, &text)) return false;
  double v[12] = {0};
  const int count = ScanNumbers<12>(
      text, " [%lf, %lf, %lf, %lf;%lf, %lf, %lf, %lf; %lf, %lf, %lf, %lf;]", v);
  if (count < 12) {
    LOG(ERROR) << "Expected to parse 12 values. Only parsed " << count;
    LOG(ERROR) << "Text to parse: \"" << text << "\"";
    LOG(ERROR) << TransformContents(node);
    return false;
  }
  // Row r takes v[4 * r] to v[4 * r + 3], so v[3], v[7] and v[11] form the last column, the
  // translation.
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) (*a_T_b_mat)(r, c) = v[4 * r + c];
  }
  return true;
}

// Returns 0 when the node is malformed, 1 when it is readable but holds no valid rotation, and 2
// on success. Only 2 sets a_T_b. With 1 both frame ids are already read, so the caller can name
// them in its message.
int ParseTransformXml(const TiXmlNode* node, Transformation* a_T_b, int* a_id, int* b_id) {
  CHECK_NOTNULL(node);
  CHECK_NOTNULL(a_T_b);
  CHECK_NOTNULL(a_id);
  CHECK_NOTNULL(b_id);
  if (node->Type() != TiXmlNode::TINYXML_ELEMENT) {
    LOG(ERROR) << "Expected a TinyXML element. Exiting";
    return 0;
  }
  const TiXmlElement* element = node->ToElement();
  if (element == nullptr) {
    LOG(ERROR) << "Error converting transform node to elem.";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  *a_id = -1;
  if (element->QueryIntAttribute("frame_A_id", a_id) != TIXML_SUCCESS) {
    LOG(ERROR) << "Error reading 'frame_A_id' attribute from transform node";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  *b_id = -1;
  if (element->QueryIntAttribute("frame_B_id", b_id) != TIXML_SUCCESS) {
    LOG(ERROR) << "Error reading 'frame_B_id' attribute from transform node";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  // T has no defined content until ExtractTransformMatrix returns true, so it may be used only
  // under T_ok.
  Eigen::Matrix<double, 3, 4> T;
  const bool T_ok = ExtractTransformMatrix(node, &T);
  std::vector<double> p, q;
  const bool p_read = tixml_helpers::GetFieldVector<double>(node, "A_p_B", false, &p);
  const bool q_read = tixml_helpers::GetFieldVector<double>(node, "A_q_B", false, &q);
  const bool p_ok = p_read && p.size() == 3;
  const bool q_ok = q_read && q.size() == 4;
  if (T_ok) {
    if (p_ok || q_ok) {
      LOG(ERROR) << "Error retrieving extrinsics text contents: <A_T_B> is mutually exclusive "
                    "with <A_q_B> and <A_p_B>.";
      LOG(ERROR) << TransformContents(node);
      return 0;
    }
    if (!geometry_toolbox::IsRotationMatrixValid(T.leftCols<3>())) return 1;
    *a_T_b = Transformation(T);
    return 2;
  }
  if (!p_ok && !q_ok) {
    LOG(ERROR) << "Error retrieving extrinsics text contents: Either <A_T_B>, <A_p_B> or <A_q_B> "
                  "must be specified or are ill formed.";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  // At least one of the two parts is well formed at this point. A missing translation becomes zero
  // and a missing rotation becomes the identity, so <A_p_B> alone describes a pure shift. A part
  // that is present but has the wrong size is an error and gets no default.
  if (p.empty()) {
    p = {0.0, 0.0, 0.0};
  } else if (q.empty()) {
    q = {0.0, 0.0, 0.0, 1.0};
  } else if (!(p_ok && q_ok)) {
    LOG(ERROR) << "Error retrieving extrinsics text contents: Either <A_p_B> or <A_q_B> is ill "
                  "formed.";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  if (p.size() != 3 || q.size() != 4) {
    LOG(ERROR) << "Error retrieving extrinsics text contents: Either <A_p_B> or <A_q_B> is ill "
                  "formed.";
    LOG(ERROR) << TransformContents(node);
    return 0;
  }
  // The norm test below is written as a negated "greater than" so that NaN, which fails every such
  // comparison, is refused as well; allFinite covers infinite entries.
  const Eigen::Vector4d quaternion(q[0], q[1], q[2], q[3]);
  // A quaternion of zero length names no rotation.
  if (!(quaternion.norm() > 0.0) || !quaternion.allFinite()) return 1;
  *a_T_b = Transformation(quaternion, Eigen::Vector3d(p[0], p[1], p[2]));
  return 2;
}

}  // namespace internal

// Parses leniently into a scratch struct that is thrown away. True means the XML itself is
// readable, so a null model must come from a later step or from a rule that applies only in strict
// mode.
bool IsCameraNodeWellFormed(const TiXmlNode* camera_node) {
  internal::CameraParameters scratch;
  return internal::ParseCameraXml(camera_node, kLenient, &scratch);
}

// Malformed XML, duplicate ids and a missing or repeated <rig> fail in either mode. Strictness
// affects only cameras that parse but cannot be built and transforms whose rotation is invalid.
template <typename T>
bool ParseCalibrationXml(const TiXmlDocument& document,
                         const camera_models::CameraModelFactoryBase<T>& factory,
                         const Strictness& strictness,
                         brenvik::QuarloCalibrationConfig<T>* calibration_config) {
  CHECK_NOTNULL(calibration_config);
  const TiXmlNode* rig = document.FirstChild("rig");
  if (rig == nullptr) {
    LOG(ERROR) << "Could not find 'rig' tag!";
    return false;
  }
  if (rig->NextSibling("rig") != nullptr) {
    LOG(ERROR) << "XML document contains multiple 'rig' tags!";
    return false;
  }
  std::string device_id;
  const bool has_device_id = tixml_helpers::GetFieldStr(rig, "device_id", false, &device_id);
  if (has_device_id) {
    const TiXmlNode* first = rig->FirstChild("device_id");
    if (first->NextSibling("device_id") != nullptr) {
      LOG(ERROR) << "XML document contains multiple 'device_id' tags!";
      return false;
    }
  }

  std::map<int, std::unique_ptr<camera_models::CameraModel<T>>> cameras;
  for (const TiXmlNode* camera = rig->FirstChild("camera"); camera != nullptr;
       camera = camera->NextSibling("camera")) {
    int index = -1;
    std::unique_ptr<camera_models::CameraModel<T>> model =
        internal::BuildCameraModelFromXml<T>(camera, factory, strictness, &index);
    if (model == nullptr) {
      // A malformed node ends the parse whatever the strictness. Only a readable camera that gives
      // no model may be skipped, and only in lenient mode.
      if (!IsCameraNodeWellFormed(camera)) {
        LOG(ERROR) << "Unable to parse camera model from 'camera' tag.";
        return false;
      }
      if (strictness == kStrict) {
        LOG(ERROR) << "Unable to instantiate camera model from parsed 'camera' tag.";
        return false;
      }
      LOG(WARNING) << "Unable to instantiate camera model from parsed 'camera' tag.";
      continue;
    }
    // The check must come before the assignment, which would otherwise replace the first camera
    // without notice. Cameras skipped above leave no entry, so they do not count as duplicates.
    if (cameras.count(index) > 0) {
      LOG(ERROR) << "Camera " << index << " specified multiple times in XML.";
      return false;
    }
    cameras[index] = std::move(model);
  }

  // The aligned allocator gives the map's nodes the alignment that fixed-size Eigen members can
  // require, which a default allocator does not guarantee on every platform and language version.
  std::map<int, imu_toolbox::LinearImuModel, std::less<int>,
           Eigen::aligned_allocator<std::pair<const int, imu_toolbox::LinearImuModel>>>
      imus;
  for (const TiXmlNode* imu_node = rig->FirstChild(kImuTagValue); imu_node != nullptr;
       imu_node = imu_node->NextSibling(kImuTagValue)) {
    imu_toolbox::LinearImuModel model;
    int index = -1;
    std::string type;
    if (!internal::ParseImuXml(imu_node, model.mutable_intrinsics(),
                               model.mutable_default_bias_terms(), model.mutable_noise_terms(),
                               model.mutable_g_sensitivity_matrix(),
                               model.mutable_g_sensitivity_enabled(), &index, &type)) {
      LOG(ERROR) << "Unable to parse IMU model from '" << kImuTagValue << "' tag.";
      return false;
    }
    if (imus.count(index) > 0) {
      LOG(ERROR) << "IMU " << index << " specified multiple times in XML.";
      return false;
    }
    imus.emplace(index, model);
  }

  std::map<std::pair<int, int>, geometry_toolbox::TypedTransformation<double>, std::less<>,
           Eigen::aligned_allocator<
               std::pair<const std::pair<int, int>, geometry_toolbox::TypedTransformation<double>>>>
      extrinsics;
  for (const TiXmlNode* node = rig->FirstChild("extrinsic_calibration"); node != nullptr;
       node = node->NextSibling("extrinsic_calibration")) {
    int a = -1, b = -1;
    geometry_toolbox::TypedTransformation<double> a_T_b;
    const int result = internal::ParseTransformXml(node, &a_T_b, &a, &b);
    if (result == 0) {
      LOG(ERROR) << "Unable to parse extrinsics tag from XML.";
      return false;
    }
    if (result == 1) {
      if (strictness == kStrict) {
        LOG(ERROR) << "Invalid rotation matrix between frames " << a << " and " << b << ".";
        return false;
      }
      LOG(WARNING) << "Invalid rotation matrix between frames " << a << " and " << b << ".";
      continue;
    }
    // The key is an ordered pair, so a transform from 1 to 2 and one from 2 to 1 are separate
    // entries and may both appear. Their agreement is not checked here.
    if (extrinsics.count({a, b}) > 0) {
      LOG(ERROR) << "Extrinsics for " << a << "_T_" << b << " specified multiple times in XML.";
      return false;
    }
    extrinsics.emplace(std::make_pair(a, b), a_T_b);
  }

  // From here on nothing returns false. The results are merged, not swapped in: if the config
  // holds cameras 0 and 1 and the XML has only camera 1, camera 0 stays and camera 1 is replaced.
  // An absent or empty device id keeps the existing one.
  if (has_device_id && !device_id.empty()) calibration_config->device_id = device_id;
  for (auto& entry : cameras) calibration_config->id_to_camera[entry.first] = std::move(entry.second);
  for (const auto& entry : imus) {
    // emplace does nothing when the key already exists, so the old entry has to be erased first
    // for the new one to take its place. The transforms below follow the same pattern within each
    // row.
    calibration_config->id_to_imu.erase(entry.first);
    calibration_config->id_to_imu.emplace(entry.first, entry.second);
  }
  for (const auto& entry : extrinsics) {
    auto& row = calibration_config->a_T_b_map[entry.first.first];
    row.erase(entry.first.second);
    row.emplace(entry.first.second, entry.second);
  }
  return true;
}

template bool ParseCalibrationXml<double>(const TiXmlDocument&,
                                          const camera_models::CameraModelFactoryBase<double>&,
                                          const Strictness&,
                                          brenvik::QuarloCalibrationConfig<double>*);

}  // namespace calibration_xml_io
