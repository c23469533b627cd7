#ifndef PERCEPTION_CALIBRATION_CALIBRATION_XML_IO_CALIBRATION_XML_IO_H_
#define PERCEPTION_CALIBRATION_CALIBRATION_XML_IO_CALIBRATION_XML_IO_H_

// XML calibration documents: a <rig> with cameras, IMUs and extrinsics, read into the calibration
// record.
//
//   TiXmlDocument document;
//   document.Parse(text.c_str());
//   camera_models::CameraModelFactory<double> factory;
//   bool ok = calibration_xml_io::ParseCalibrationXml<double>(document, factory, kLenient, &config);
//
// All or nothing: the configuration changes only when the whole document was read. Lenient
// parsing skips cameras the factory cannot build and transformations whose rotation is not one
// (each with a WARNING), and takes a rolling-shutter camera without a direction as vertical.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "tinyxml.h"

namespace calibration_xml_io {

enum Strictness : int32_t { kStrict = 0, kLenient = 1 };

extern const char kImuTagValue[];

template <typename T>
bool ParseCalibrationXml(const TiXmlDocument& document,
                         const camera_models::CameraModelFactoryBase<T>& factory,
                         const Strictness& strictness,
                         brenvik::QuarloCalibrationConfig<T>* calibration_config);

bool IsCameraNodeWellFormed(const TiXmlNode* camera_node);

namespace internal {

extern const char kIntrinsicsTagValue[];
extern const char kCrossTermsTagValue[];
extern const char kGSensitivityTagValue[];
extern const char kBiasTermsTagValue[];

struct CameraParameters {
  int32_t index = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::string type;
  std::vector<double> params;
  double readout_time = 0.0;  // seconds
  camera_models::RollingShutterDirection direction = camera_models::kVertical;
  double cutoff_angle = 3.141592653589793;  // radians; pi means none
};

template <typename T>
std::unique_ptr<camera_models::CameraModel<T>> BuildCameraModelFromXml(
    const TiXmlNode* camera_node, const camera_models::CameraModelFactoryBase<T>& factory,
    const Strictness& strictness, int* cam_index);

bool ParseCameraXml(const TiXmlNode* camera_node, const Strictness& strictness,
                    CameraParameters* camera_parameters);

bool ParseImuXml(const TiXmlNode* imu_node, Eigen::Matrix<double, 16, 1>* intrinsics,
                 Eigen::Matrix<double, 6, 1>* bias_terms, Eigen::Vector4d* noise_terms,
                 Eigen::Matrix3d* g_sensitivity_matrix, bool* g_sensitivity_enabled,
                 int* imu_index, std::string* imu_type);

bool ParseCrossTerm(const std::string& text, Eigen::Matrix<double, 6, 6>* cross_term);
bool ParseGSensitivity(const std::string& text, Eigen::Matrix3d* g_sensitivity);
bool ExtractTransformMatrix(const TiXmlNode* node, Eigen::Matrix<double, 3, 4>* a_T_b_mat);
// 0: failure, 1: the A_T_B rotation block is not a rotation, 2: success.
int ParseTransformXml(const TiXmlNode* node, geometry_toolbox::TypedTransformation<double>* a_T_b,
                      int* a_id, int* b_id);

}  // namespace internal
}  // namespace calibration_xml_io

#endif  // PERCEPTION_CALIBRATION_CALIBRATION_XML_IO_CALIBRATION_XML_IO_H_
