#ifndef PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_PROVIDER_H_
#define PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_PROVIDER_H_

// The device's calibration, and the one place the runtime asks for cameras, IMUs and extrinsics.
//
// In libcalvane it is built from its sources (online, factory and CAD files, then a built-in CAD
// calibration of the device type), with fallbacks:
//   CalibrationProvider provider(CalibrationProvider::Config::FromProperties());
//   if (provider.IsValid()) auto copy = provider.GetQuarloCalibrationConfigCopy();
// In libveltro_c from a calibration already read from the device profile:
//   CalibrationProvider provider(fingerprint, calibration);
//   if (provider.CheckImuAvailable(100)) model = provider.GetImuModel(100);
//
// A provider is immutable once built; its const queries may run on any thread.

#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "base/device_provider/device_provider.h"
#include "base/engine_data/geo_location.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

class TiXmlDocument;

namespace calibration_provider {

extern const char kQuarloPropertiesFilePath[];
extern const char kProcSelfCmdlinePath[];
extern const char kCadCalibration[];
extern const char kCadCalibrationPersistProp[];
extern const char kCadCalibrationRoProp[];
extern const char kFactoryCalibration[];
extern const char kPersistCalibration[];
extern const char kFactoryCalibrationPersistProp[];
extern const char kFactoryCalibrationRoProp[];

enum LoadCalibrationFileErrorCode : int {
  kUnknownError = 0,
  kFileNotSet = 1,
  kFileDoesNotExist = 2,
  kErrorOpeningFile = 3,
  kInadequatePermissions = 4,
  kErrorReadingFile = 5,
  kParseError = 6,
  kNoDeviceType = 7,
  kUnhandledDeviceType = 8,
  kHardcodedCadModelUnavailable = 9,
  kSuccess = 10,
};

// Hashes a source (CalibrationProvider::ActiveFile) by its integer value.
struct ActiveFileHasher {
  template <typename Enum>
  size_t operator()(Enum file) const {
    return std::hash<int>()(static_cast<int>(file));
  }
};

class CalibrationProvider {
 public:
  struct Config {
    // The sources, from the most to the least specific.
    enum ActiveFile : int {
      kOnlineCalibrationFile = 0,
      kFactoryCalibrationFile = 1,
      kCadCalibrationFile = 2,
      kHardcodedCadModel = 3,
    };

    Config(const std::string& factory_file, const std::string& cad_file,
           const std::string& online_file, ActiveFile active_file,
           bool use_hardcoded_cad_model_fallback, const device_provider::DeviceType& device_type);
    Config(const Config& other) = default;

    // The sources of the running device: vendor properties file, Android properties, the
    // application's private directory. The built-in CAD model fallback is always enabled.
    static Config FromProperties(ActiveFile active_file = kOnlineCalibrationFile);

    // Fatal for kHardcodedCadModel, which has no file.
    const std::string& GetCalibrationFile(ActiveFile file) const;
    const std::string& CurrentlyActiveCalibrationFile() const {
      return GetCalibrationFile(active_file);
    }

    std::string factory_calibration_file;
    std::string cad_calibration_file;
    std::string online_calibration_file;
    ActiveFile active_file;
    bool use_hardcoded_cad_model_fallback;
    device_provider::DeviceType device_type;
  };
  using ActiveFile = Config::ActiveFile;

  // libcalvane: loads, falls back, fixes up and merges (see the .cc). Invalid when no CAD
  // calibration could be loaded or the result's extrinsics are inconsistent.
  explicit CalibrationProvider(const Config& config);
  // libveltro_c: a copy of `calibration` with the fixes of the fingerprint's device type and every
  // camera hung off the IMU. Invalid when the extrinsics are inconsistent.
  CalibrationProvider(const std::string& build_fingerprint,
                      const brenvik::QuarloCalibrationConfig<double>& calibration);

  CalibrationProvider(const CalibrationProvider&) = delete;
  CalibrationProvider& operator=(const CalibrationProvider&) = delete;

  // False when the provider could not be built; its calibration must then not be used.
  bool IsValid() const { return valid_; }

  brenvik::QuarloCalibrationConfig<double> GetQuarloCalibrationConfigCopy() const;

  bool CheckIntrinsicsAvailable(brenvik::SensorFrameId camera_id) const;
  bool CheckExtrinsicsAvailable(brenvik::SensorFrameId frame_a, brenvik::SensorFrameId frame_b) const;
  // Whether GetImuModel(imu_id) may be called.
  bool CheckImuAvailable(int imu_id) const;
  // The provider's own model, valid as long as the provider; fatal for a missing id.
  const camera_models::CameraModel<double>& GetCameraModel(int camera_id) const;
  // a_T_b; the pair must be available.
  geometry_toolbox::TypedTransformation<double> GetExtrinsics(brenvik::SensorFrameId frame_a,
                                                              brenvik::SensorFrameId frame_b) const;
  // Fatal for a missing id.
  imu_toolbox::LinearImuModel GetImuModel(int imu_id) const;
  // Camera 0 when present; then camera 4 when asked for and present.
  std::vector<int> GetMotionTrackingCameraIds(bool include_secondary) const;
  const std::shared_ptr<engine_data::GeoLocation>& GetGeoLocation() const { return geo_location_; }
  // (0, 0, -g), g the normal gravity at the default location.
  Eigen::Vector3d GetGravity() const;
  // Writes imu_T_{0,3,1} and the intrinsics of cameras 0, 1 and 3 as comma-separated text files
  // into `directory`, each only when available. A file that cannot be opened is logged and skipped.
  void WriteCalibrationTextFiles(const std::string& directory) const;

 private:
  void LoadCalibrationFiles();
  void SetDefaultGeoLocation();

  brenvik::QuarloCalibrationConfig<double> calibration_;
  std::shared_ptr<engine_data::GeoLocation> geo_location_;
  Config config_;
  ActiveFile used_cad_calibration_ = Config::kCadCalibrationFile;
  std::unordered_map<ActiveFile, std::string, ActiveFileHasher> active_file_to_calibration_string_;
  bool valid_ = true;
};

// The enumerator's name; nothing for another value.
std::ostream& operator<<(std::ostream& out, CalibrationProvider::ActiveFile file);
// "Online calibration", "Factory calibration", "CAD calibration", "Hardcoded CAD model"; "" else.
std::string ActiveFileLabel(CalibrationProvider::ActiveFile file);
std::string MessageFromErrorCode(LoadCalibrationFileErrorCode code, const std::string& file,
                                 const std::string& device_type_text);

std::string trim(const std::string& text);
// The vendor properties file: "key = value" lines, keys and values trimmed of blanks and tabs.
bool GetQuarloProperty(const std::string& key, std::string* value,
                       const std::string& properties_file);
// The first of `keys` whose Android property is set.
bool GetValueFromAndroidProperty(std::vector<std::string> keys, std::string* value,
                                 std::string* used_key);
// "/data/data/<process name after its last '/'>/files/", the process name read from `file` (a
// command line: the text up to the first NUL).
bool GetProcessLocalDirectory(std::string* path, const std::string& file);
std::string GetCadFilenameFromProperties();
std::string GetFactoryFilenameFromProperties();

// Document loading. TinyXML's process-wide white-space condensing is left at its default (on):
// calibration fields are numbers and vectors, and the setting is not ours to change.
LoadCalibrationFileErrorCode TiXmlDocumentFromFileName(const std::string& file,
                                                       TiXmlDocument* xml_document,
                                                       std::string* content);
bool TiXmlDocumentFromString(const std::string& text, TiXmlDocument* xml_document);
LoadCalibrationFileErrorCode TiXmlDocumentFromHardcodedCadModel(
    const device_provider::DeviceType& type, TiXmlDocument* xml_document, std::string* xml_string);

}  // namespace calibration_provider

namespace generic {
// The path from its last "." (included) to the end; "" without one. A "/" does not stop it.
std::string GetExtension(const std::string& path);
}  // namespace generic

#endif  // PERCEPTION_CALIBRATION_CALIBRATION_PROVIDER_CALIBRATION_PROVIDER_H_
