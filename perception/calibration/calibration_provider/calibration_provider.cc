/*
 * Finds calibration files through properties, loads them as XML or text protos, and builds the one
 * calibration that the runtime queries read. Files are loaded first, each with its own error code,
 * and a chain then picks the first usable source from the requested one onwards. The chain runs
 * once for the active calibration and once for the CAD one; both are repaired and merged into
 * calibration_. CAD is required: without it the provider is invalid even if the active file is
 * good. Construction does not report failure, so callers have to ask for validity before they use
 * the queries.
 */
#include "perception/calibration/calibration_provider/calibration_provider.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/commandlineflags/commandlineflags.h"
#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "base/engine_data/normal_gravity.h"
#include "base/generic/files.h"
#include "base/generic/properties.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/built_in_calibrations.h"
#include "perception/calibration/calibration_provider/calibration_fixes.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_xml_io/calibration_xml_io.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "tinyxml.h"

// Registered for the tools that name calibration files; the provider takes its sources from the
// Config it is given.
DEFINE_string(online_calibration_file, "",
              "Location of the camera, IMU and extrinsics online calibration file.");
DEFINE_string(calibration_file, "", "Location of the camera, IMU and extrinsics calibration file.");
DEFINE_string(cad_calibration_file, "", "Location of the CAD calibration file.");
DEFINE_string(calibration_build_fingerprint, "",
              "Build fingerprint to use in order to infer the device type in case of loading the "
              "Harcoded CAD calibration.");

namespace generic {

// The result includes the dot, as the comparison with ".proto" needs. The search covers the whole
// path, so "/x.d/file" gives ".d/file", which simply counts as not a proto.
std::string GetExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

}  // namespace generic

namespace calibration_provider {

const char kQuarloPropertiesFilePath[] = "/system/vendor/etc/quarlo.properties";
const char kProcSelfCmdlinePath[] = "/proc/self/cmdline";
const char kCadCalibration[] = "calibration_cad";
// Android keeps persist. properties across reboots and lets them change, while ro. ones are fixed
// once set. Lookups try persist first, so it can override the ro. value.
const char kCadCalibrationPersistProp[] = "persist.config.calibration_cad";
const char kCadCalibrationRoProp[] = "ro.config.calibration_cad";
const char kFactoryCalibration[] = "calibration_fac";
const char kPersistCalibration[] = "persist_calibration";
const char kFactoryCalibrationPersistProp[] = "persist.config.calibration_fac";
const char kFactoryCalibrationRoProp[] = "ro.config.calibration_fac";

using Config = CalibrationProvider::Config;
using ActiveFile = CalibrationProvider::ActiveFile;
using CalibrationConfig = brenvik::QuarloCalibrationConfig<double>;

// ---------------------------------------------------------------------------------------------
// Sources and properties.

Config::Config(const std::string& factory_file, const std::string& cad_file,
               const std::string& online_file, ActiveFile active_file,
               bool use_hardcoded_cad_model_fallback,
               const device_provider::DeviceType& device_type)
    : factory_calibration_file(factory_file),
      cad_calibration_file(cad_file),
      online_calibration_file(online_file),
      active_file(active_file),
      use_hardcoded_cad_model_fallback(use_hardcoded_cad_model_fallback),
      device_type(device_type) {}

// The built-in model has no file, so asking for one aborts; callers test for that source first.
// Values outside the enum get the factory file.
const std::string& Config::GetCalibrationFile(ActiveFile file) const {
  switch (file) {
    case kOnlineCalibrationFile:
      return online_calibration_file;
    case kCadCalibrationFile:
      return cad_calibration_file;
    case kHardcodedCadModel:
      LOG(FATAL) << "Can't request cad-model file.";
    default:
      return factory_calibration_file;
  }
}

// If the process directory cannot be found, the online file name stays empty, and loading later
// reports kFileNotSet for it. The built-in CAD fallback is switched on here.
Config Config::FromProperties(ActiveFile active_file) {
  std::string online_file;
  std::string directory;
  if (GetProcessLocalDirectory(&directory, kProcSelfCmdlinePath)) {
    online_file = directory + "config/online-calibration.xml";
  }
  const std::string factory_file = GetFactoryFilenameFromProperties();
  const std::string cad_file = GetCadFilenameFromProperties();
  return Config(factory_file, cad_file, online_file, active_file, true,
                device_provider::GetDeviceType());
}

std::ostream& operator<<(std::ostream& out, ActiveFile file) {
  switch (file) {
    case Config::kOnlineCalibrationFile:
      return out << "kOnlineCalibrationFile";
    case Config::kFactoryCalibrationFile:
      return out << "kFactoryCalibrationFile";
    case Config::kCadCalibrationFile:
      return out << "kCadCalibrationFile";
    case Config::kHardcodedCadModel:
      return out << "kHardcodedCadModel";
  }
  return out;
}

std::string ActiveFileLabel(ActiveFile file) {
  switch (file) {
    case Config::kOnlineCalibrationFile:
      return "Online calibration";
    case Config::kFactoryCalibrationFile:
      return "Factory calibration";
    case Config::kCadCalibrationFile:
      return "CAD calibration";
    case Config::kHardcodedCadModel:
      return "Hardcoded CAD model";
  }
  return "";
}

std::string MessageFromErrorCode(LoadCalibrationFileErrorCode code, const std::string& file,
                                 const std::string& device_type_text) {
  switch (code) {
    case kUnknownError:
      return "Unknown error.";
    case kFileNotSet:
      return "File not set.";
    case kFileDoesNotExist:
      return "File does not exist: " + file + ".";
    case kErrorOpeningFile:
      return "Error opening file: " + file + ".";
    case kInadequatePermissions:
      return "File does not have adequate permissions: " + file + ".";
    case kErrorReadingFile:
      return "Error reading file: " + file + ".";
    case kParseError:
      return "Could not parse XML file: " + file + ".";
    case kNoDeviceType:
      return "Could not load hardcoded CAD model. No device type set.";
    case kUnhandledDeviceType:
      return "Could not load hardcoded CAD model. Invalid or unhandled device ID " +
             device_type_text;
    case kHardcodedCadModelUnavailable:
      return "Could not load hardcoded CAD model. It is only available when:\n"
             "  - Explicitly setting the active file to kHardcodedCadModel.\n"
             "  - On device, as a fallback when reading the CAD calibration file fails.";
    case kSuccess:
      return "Successfully parsed file: " + file;
  }
  return "";
}

// Strips spaces and tabs at the ends only: "  a b\t" has its first other character at 2 and its
// last at 4, so substr(2, 3) gives "a b". Text made only of blanks gives an empty string.
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The first line with a matching key wins, and the line is split at its first '=', so "k = /a=b"
// gives "/a=b". A key with nothing after the '=' returns true with an empty value. When the file
// or the key is missing, value is left as it was.
bool GetQuarloProperty(const std::string& key, std::string* value,
                       const std::string& properties_file) {
  CHECK_NOTNULL(value);
  std::ifstream stream(properties_file);
  if (!stream.is_open()) return false;
  const std::string wanted = trim(key);
  std::string line;
  while (!stream.eof()) {
    if (!std::getline(stream, line)) return false;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (trim(line.substr(0, equals)) == wanted) {
      *value = trim(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

// Keys are tried in the given order, and an empty property counts as unset. On failure both
// outputs are cleared, unlike in GetQuarloProperty, which leaves its output alone.
bool GetValueFromAndroidProperty(std::vector<std::string> keys, std::string* value,
                                 std::string* used_key) {
  CHECK_NOTNULL(value);
  CHECK_NOTNULL(used_key);
  for (const std::string& key : keys) {
    char property[PROP_VALUE_MAX];
    generic::exec_property_get(key.c_str(), property, "");
    if (property[0] != '\0') {
      *value = property;
      *used_key = key;
      return true;
    }
  }
  value->clear();
  used_key->clear();
  return false;
}

// The arguments in /proc/self/cmdline are separated by zero bytes, so reading up to the first one
// yields the process name, which for an Android app is normally its package name. Any path in
// front is dropped: "/bin/tool" gives "/data/data/tool/files/". The directory is not checked for
// existence, and path is written only on success.
bool GetProcessLocalDirectory(std::string* path, const std::string& file) {
  CHECK_NOTNULL(path);
  std::ifstream stream(file, std::ios::binary);
  if (!stream.is_open()) return false;
  std::string name;
  std::getline(stream, name, '\0');
  if (name.empty()) return false;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  *path = "/data/data/" + name + "/files/";
  return true;
}

// A key that is present but empty in the properties file ends the search with an empty name; the
// Android properties are asked only if the key is missing.
std::string GetCadFilenameFromProperties() {
  std::string value;
  if (GetQuarloProperty(kCadCalibration, &value, kQuarloPropertiesFilePath)) return value;
  std::string used_key;
  if (GetValueFromAndroidProperty({kCadCalibrationPersistProp, kCadCalibrationRoProp}, &value,
                                  &used_key)) {
    LOG(WARNING) << "Setting cad calibration file from Android property. This method will be "
                    "deprecated in API >= 24.";
    return value;
  }
  LOG(WARNING) << "Property " << kCadCalibration << " is not defined.";
  return "";
}

// Tries the factory key, then config/calibration.xml in the process directory if that file exists,
// then the persistent key, and last the Android properties. The result may be empty, which loading
// reports as kFileNotSet.
std::string GetFactoryFilenameFromProperties() {
  std::string result;
  if (!GetQuarloProperty(kFactoryCalibration, &result, kQuarloPropertiesFilePath)) {
    std::string directory;
    if (GetProcessLocalDirectory(&directory, kProcSelfCmdlinePath)) {
      const std::string local = directory + "config/calibration.xml";
      if (generic::FileExists(local)) {
        LOG(WARNING) << "Property " << kFactoryCalibration << " is not defined! Using " << local;
        result = local;
      }
    }
  }
  // Reached with an empty value as well as with a missing key, so a blank factory entry also falls
  // through to the persistent file.
  if (result.empty()) {
    LOG(WARNING) << "Defaulting to persistent calibration file.";
    if (!GetQuarloProperty(kPersistCalibration, &result, kQuarloPropertiesFilePath)) {
      std::string used_key;
      if (GetValueFromAndroidProperty(
              {kFactoryCalibrationPersistProp, kFactoryCalibrationRoProp}, &result, &used_key)) {
        LOG(WARNING) << "Setting factory calibration from Android property. This method will be "
                        "deprecated in API >= 24.";
      }
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Documents.

namespace {

// Debian's TinyXML 2.6.2 reads past the terminating zero of some documents (a multi-byte lead
// byte at the very end makes it step over the terminator, and it reads on): up to 22 bytes were
// seen. Zero bytes after the document end each such read.
constexpr size_t kParsePadding = 64;

}  // namespace

// Parses a padded copy, which may be dropped afterwards because the document keeps its own
// strings. The parser takes a C string, so a zero byte inside text ends the document there. Empty
// text is a parse error.
bool TiXmlDocumentFromString(const std::string& text, TiXmlDocument* xml_document) {
  CHECK_NOTNULL(xml_document);
  std::vector<char> padded(text.size() + kParsePadding, '\0');
  std::copy(text.begin(), text.end(), padded.begin());
  xml_document->Parse(padded.data(), nullptr, TIXML_ENCODING_UTF8);
  return !xml_document->Error();
}

namespace {

// Reads a whole file: kSuccess, or the code of what went wrong.
LoadCalibrationFileErrorCode ReadWholeFile(const std::string& file, std::string* content) {
  // Cleared so that an EACCES left over from an earlier call is not taken for this file's error.
  errno = 0;
  std::ifstream stream(file, std::ios::binary);
  if (!stream.is_open()) return errno == EACCES ? kInadequatePermissions : kErrorOpeningFile;
  std::ostringstream buffer;
  buffer << stream.rdbuf();
  if (stream.bad()) return kErrorReadingFile;
  *content = buffer.str();
  return kSuccess;
}

}  // namespace

// The checks go from the name to the file to its content, so the code names the earliest cause.
// The content is handed out before parsing and is therefore available even for a file that gives
// kParseError.
LoadCalibrationFileErrorCode TiXmlDocumentFromFileName(const std::string& file,
                                                       TiXmlDocument* xml_document,
                                                       std::string* content) {
  CHECK_NOTNULL(xml_document);
  if (file.empty()) return kFileNotSet;
  if (!generic::FileExists(file)) return kFileDoesNotExist;
  std::string text;
  const LoadCalibrationFileErrorCode read = ReadWholeFile(file, &text);
  if (read != kSuccess) return read;
  if (content != nullptr) *content = text;
  return TiXmlDocumentFromString(text, xml_document) ? kSuccess : kParseError;
}

LoadCalibrationFileErrorCode TiXmlDocumentFromHardcodedCadModel(
    const device_provider::DeviceType& type, TiXmlDocument* xml_document,
    std::string* xml_string) {
  CHECK_NOTNULL(xml_document);
  const std::string_view* text = CadXmlStringFromHardcodedDeviceType(type);
  if (text == nullptr) {
    LOG(ERROR) << "Hardcoded CAD model unavailable for device " << device_provider::ToString(type);
    return kHardcodedCadModelUnavailable;
  }
  // Copied by length, because a string_view does not promise a terminating zero.
  if (xml_string != nullptr) xml_string->assign(text->data(), text->size());
  CHECK(!text->empty());
  if (!TiXmlDocumentFromString(std::string(*text), xml_document)) {
    LOG(ERROR) << "Failed to parse CAD Calibration file.";
    return kParseError;
  }
  return kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Loading and falling back.

namespace {

// is_proto tells which of the two documents is filled. A slot that was never loaded keeps
// kUnknownError, so it cannot pass for a success.
struct LoadedCalibrationFile {
  LoadCalibrationFileErrorCode error_code = kUnknownError;
  bool is_proto = true;
  TiXmlDocument xml_document;
  brenvik::DeviceProfileProto device_profile;
};

using LoadedFiles = std::map<int, LoadedCalibrationFile>;

// The extension alone decides the format; anything but ".proto", including an empty name, goes the
// XML way. A missing proto gives kErrorOpeningFile, since only the XML way tests for existence.
// content may be null for XML but not for a proto.
void CreateLoadedCalibrationFileFromFilename(const std::string& file, LoadedCalibrationFile* out,
                                             std::string* content) {
  if (generic::GetExtension(file) != ".proto") {
    out->is_proto = false;
    out->error_code = TiXmlDocumentFromFileName(file, &out->xml_document, content);
    return;
  }
  out->is_proto = true;
  std::string text;
  out->error_code = ReadWholeFile(file, &text);
  if (out->error_code != kSuccess) return;
  *content = text;
  // Empty text would parse as a valid, empty profile, so it is rejected before the parser sees it.
  if (text.empty()) {
    out->error_code = kErrorReadingFile;
    return;
  }
  out->error_code = google::protobuf::TextFormat::ParseFromString(text, &out->device_profile)
                        ? kSuccess
                        : kParseError;
}

// Picks a source by the stored error codes and only then converts it to a config. Once a source is
// picked the choice is final: if its XML loads but ParseCalibrationXml rejects it, the result is
// kParseError and no further source is tried. For example, with the online file missing and the
// factory file readable, attempts holds one line for the online file, found is the factory source,
// and the log names both.
LoadCalibrationFileErrorCode ParseActiveCalibrationFile(const Config& config,
                                                        const LoadedFiles& loaded,
                                                        CalibrationConfig* out, ActiveFile* used) {
  const std::string device_type_text = device_provider::ToString(config.device_type);
  const int start = config.active_file;
  std::string attempts;
  LoadCalibrationFileErrorCode code = kUnknownError;
  int found = -1;
  if (start < 0 || start > 3) {
    code = kUnknownError;
  } else {
    // Walks the file sources in enum order. A request for the built-in model starts past the end,
    // so the loop is skipped and found stays negative.
    for (int step = start; step <= 2; ++step) {
      const LoadCalibrationFileErrorCode step_code = loaded.at(step).error_code;
      if (step_code == kSuccess) {
        found = step;
        break;
      }
      const ActiveFile source = static_cast<ActiveFile>(step);
      attempts += "- " + ActiveFileLabel(source) + ": " +
                  MessageFromErrorCode(step_code, config.GetCalibrationFile(source), "") + "\n";
    }
    if (found < 0) {
      // The built-in model is used when it was requested or when the config allows the fallback.
      // Getting here means that the CAD file failed or the built-in model was requested, which are
      // the cases in which LoadCalibrationFiles has tried to load it.
      const bool allowed = config.use_hardcoded_cad_model_fallback ||
                           config.active_file == Config::kHardcodedCadModel;
      code = allowed ? loaded.at(Config::kHardcodedCadModel).error_code
                     : kHardcodedCadModelUnavailable;
      attempts += "- " + ActiveFileLabel(Config::kHardcodedCadModel) + ": " +
                  MessageFromErrorCode(code, "", device_type_text) + "\n";
      if (code == kSuccess) found = Config::kHardcodedCadModel;
    }
  }

  if (found >= 0) {
    const LoadedCalibrationFile& source = loaded.at(found);
    camera_models::CameraModelFactory<double> factory;
    if (source.is_proto) {
      calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(source.device_profile,
                                                                        factory, out);
      code = kSuccess;
    } else {
      code = calibration_xml_io::ParseCalibrationXml<double>(source.xml_document, factory,
                                                             calibration_xml_io::kLenient, out)
                 ? kSuccess
                 : kParseError;
    }
    // Set as soon as a source was picked, even if converting it failed, so callers have to look at
    // the return code too.
    if (used != nullptr) *used = static_cast<ActiveFile>(found);
  }

  const ActiveFile requested = config.active_file;
  if (code != kSuccess) {
    LOG(WARNING) << "Requested parsing of " << ActiveFileLabel(requested)
                 << ", but failed to parse it and the following fallbacks: \n"
                 << attempts;
    return code;
  }
  const ActiveFile used_source = static_cast<ActiveFile>(found);
  if (used_source == requested) {
    if (requested == Config::kHardcodedCadModel) {
      LOG(INFO) << "Successfully parsed requested " << ActiveFileLabel(requested)
                << " for device type: " << device_type_text << ".";
    } else {
      LOG(INFO) << "Successfully parsed requested " << ActiveFileLabel(requested) << ": "
                << config.CurrentlyActiveCalibrationFile() << ".";
    }
  } else {
    std::string message = "Requested parsing of " + ActiveFileLabel(requested) +
                          ", but fell back to " + ActiveFileLabel(used_source);
    // GetCalibrationFile aborts for the built-in model, so its file name must not be asked for.
    if (used_source != Config::kHardcodedCadModel) {
      message += ": " + config.GetCalibrationFile(used_source);
    }
    message += ".";
    if (!attempts.empty()) message += "\nAttempted fallbacks:\n" + attempts;
    LOG(WARNING) << message;
  }
  return kSuccess;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The provider.

CalibrationProvider::CalibrationProvider(const Config& config) : config_(config) {
  LOG(INFO) << "Instantiating calibration provider with sources:\n"
            << "\tCAD: " << config_.cad_calibration_file << "\n"
            << "\tFactory: " << config_.factory_calibration_file << "\n"
            << "\tOnline: " << config_.online_calibration_file << "\n"
            << "\tActiveFile: " << config_.active_file << "\n"
            << "\tHardcoded CAD model fallback: "
            << (config_.use_hardcoded_cad_model_fallback ? "Enabled\n" : "Disabled\n")
            << "\tDevice type: " << device_provider::ToString(config_.device_type);
  LoadCalibrationFiles();
}

// Takes a ready calibration instead of files, so there is no CAD merge and no legacy depth fix.
// The fingerprint only selects the device-specific fixes; config_ keeps the unknown device type.
// The fixes work on a copy, so the caller's calibration does not change.
CalibrationProvider::CalibrationProvider(const std::string& build_fingerprint,
                                         const CalibrationConfig& calibration)
    : config_("", "", "", Config::kOnlineCalibrationFile, false, device_provider::kUnknownDevice) {
  const device_provider::DeviceType device_type =
      device_provider::InferDeviceTypeFromAndroidProperties(build_fingerprint);
  brenvik::CopyCalibrationConfig(calibration, &calibration_);
  internal::ApplyDeviceSpecificActiveCalibrationFixes(device_type, &calibration_);
  valid_ = internal::ConvertCameraToCameraTransforms(&calibration_.a_T_b_map);
  SetDefaultGeoLocation();
}

// Loads the three files whatever was requested, because the active and the CAD chain both read the
// same map and the texts are kept per source. Only online and factory requests fill active; for
// the other two it stays empty and the merge yields the CAD calibration alone.
void CalibrationProvider::LoadCalibrationFiles() {
  LoadedFiles loaded;
  const ActiveFile file_sources[] = {Config::kOnlineCalibrationFile,
                                     Config::kFactoryCalibrationFile, Config::kCadCalibrationFile};
  for (ActiveFile source : file_sources) {
    CreateLoadedCalibrationFileFromFilename(config_.GetCalibrationFile(source), &loaded[source],
                                            &active_file_to_calibration_string_[source]);
  }
  LoadedCalibrationFile& built_in = loaded[Config::kHardcodedCadModel];
  // The built-in text is parsed only if a chain can need it; otherwise its slot stays at
  // kUnknownError.
  if (loaded[Config::kCadCalibrationFile].error_code != kSuccess ||
      config_.active_file == Config::kHardcodedCadModel) {
    built_in.is_proto = false;
    built_in.error_code = TiXmlDocumentFromHardcodedCadModel(
        config_.device_type, &built_in.xml_document,
        &active_file_to_calibration_string_[Config::kHardcodedCadModel]);
  }

  CalibrationConfig active;
  if (config_.active_file == Config::kOnlineCalibrationFile ||
      config_.active_file == Config::kFactoryCalibrationFile) {
    // The active chain may still end at the CAD file, but not at the built-in model, which is left
    // to the CAD chain below. The change is made on a copy so that config_ keeps the caller's
    // setting.
    Config active_config(config_);
    active_config.use_hardcoded_cad_model_fallback = false;
    // A failed chain leaves the active calibration empty: the result is the CAD one alone.
    ParseActiveCalibrationFile(active_config, loaded, &active, nullptr);
  }

  CalibrationConfig cad;
  Config cad_config(config_);
  // Starts at the CAD source, so an online or factory file can never stand in for the CAD
  // calibration.
  cad_config.active_file = config_.active_file == Config::kHardcodedCadModel
                               ? Config::kHardcodedCadModel
                               : Config::kCadCalibrationFile;
  if (ParseActiveCalibrationFile(cad_config, loaded, &cad, &used_cad_calibration_) != kSuccess) {
    // Reported by the chain's WARNING; the creator sees IsValid() false.
    valid_ = false;
    // Set on this path too, because GetGravity dereferences geo_location_ without a test.
    SetDefaultGeoLocation();
    return;
  }

  internal::CheckDeviceWrtIMUTransform(active, cad);
  // Only the active calibration gets the device fixes; CAD values enter the merge as they were
  // loaded.
  internal::ApplyDeviceSpecificActiveCalibrationFixes(config_.device_type, &active);
  valid_ = internal::ConvertCameraToCameraTransforms(&cad.a_T_b_map) &&
           internal::ConvertCameraToCameraTransforms(&active.a_T_b_map);
  internal::MergeCalibrationConfigs(cad, active, &calibration_);
  // Comes after the merge so that the legacy depth camera, from whichever source, also replaces a
  // depth camera that the other one supplied.
  internal::LegacyDepthFixes(&calibration_);
  SetDefaultGeoLocation();
}

void CalibrationProvider::SetDefaultGeoLocation() {
  // Any fixed place serves: only the normal gravity is derived from it.
  auto location = std::make_shared<engine_data::GeoLocation>();
  location->SetLatitudeInDegrees(0.0);
  location->SetLongitudeInDegrees(0.0);
  location->SetAltitudeInMeters(0.0);
  geo_location_ = std::move(location);
}

// Returns an independent copy, which the caller may change without affecting the provider.
CalibrationConfig CalibrationProvider::GetQuarloCalibrationConfigCopy() const {
  CalibrationConfig copy;
  brenvik::CopyCalibrationConfig(calibration_, &copy);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Runtime queries.

bool CalibrationProvider::CheckIntrinsicsAvailable(brenvik::SensorFrameId camera_id) const {
  return brenvik::CheckIntrinsicsAvailable(calibration_, camera_id);
}

bool CalibrationProvider::CheckExtrinsicsAvailable(brenvik::SensorFrameId frame_a,
                                                   brenvik::SensorFrameId frame_b) const {
  return brenvik::CheckExtrinsicsAvailable(calibration_, frame_a, frame_b);
}

bool CalibrationProvider::CheckImuAvailable(int imu_id) const {
  return brenvik::CheckImuAvailable(calibration_, imu_id);
}

// The reference points into calibration_, so it must not outlive the provider. A missing or null
// camera aborts; callers that are not sure ask CheckIntrinsicsAvailable first, as
// WriteCalibrationTextFiles does.
const camera_models::CameraModel<double>& CalibrationProvider::GetCameraModel(int camera_id) const {
  const auto it = calibration_.id_to_camera.find(camera_id);
  const bool found = it != calibration_.id_to_camera.end() && it->second != nullptr;
  CHECK(found) << "Failed to find camera with id " << camera_id;
  return *it->second;
}

geometry_toolbox::TypedTransformation<double> CalibrationProvider::GetExtrinsics(
    brenvik::SensorFrameId frame_a, brenvik::SensorFrameId frame_b) const {
  return brenvik::GetExtrinsics(calibration_, frame_a, frame_b);
}

imu_toolbox::LinearImuModel CalibrationProvider::GetImuModel(int imu_id) const {
  return brenvik::GetImuModel(calibration_, imu_id);
}

// The primary camera comes first if it has intrinsics. The secondary one can be the only id
// returned, so the position in the list does not tell which camera it is.
std::vector<int> CalibrationProvider::GetMotionTrackingCameraIds(bool include_secondary) const {
  std::vector<int> ids;
  ids.reserve(2);
  if (CheckIntrinsicsAvailable(brenvik::kCameraIDMotionTrackingPrimary)) {
    ids.push_back(brenvik::kCameraIDMotionTrackingPrimary);
  }
  if (include_secondary && CheckIntrinsicsAvailable(brenvik::kCameraIDMotionTrackingSecondary)) {
    ids.push_back(brenvik::kCameraIDMotionTrackingSecondary);
  }
  return ids;
}

// Gravity points along negative z, so this holds for a frame whose z axis points up.
Eigen::Vector3d CalibrationProvider::GetGravity() const {
  return Eigen::Vector3d(0.0, 0.0, -engine_data::NormalGravityMagnitude(*geo_location_));
}

namespace {

// The row separator is a comma like the column separator, so a matrix becomes one line, row by
// row: a 3x4 pose gives 12 numbers and 11 commas, with no newline at the end. A vector has one
// column and comes out the same way. The stream precision of 15 digits applies to each number.
void WriteNumbers(const std::string& path, const Eigen::MatrixXd& numbers) {
  std::ofstream out(path, std::ios::trunc);
  if (!out.is_open()) {
    LOG(ERROR) << "Failed to open file " << path;
    return;
  }
  out.precision(15);
  out << numbers.format(Eigen::IOFormat(Eigen::StreamPrecision, Eigen::DontAlignCols, ",", ","));
}

}  // namespace

// The names begin with a slash, so directory is given without one at its end. A camera without the
// needed data is skipped, and a file left there by an earlier call then stays as it was. The poses
// are imu_T_camera: they take camera points to the IMU frame.
void CalibrationProvider::WriteCalibrationTextFiles(const std::string& directory) const {
  const struct {
    const char* name;
    brenvik::SensorFrameId camera;
  } transformations[] = {{"/fisheye_to_imu_transformation.txt", brenvik::kCameraIDMotionTrackingPrimary},
                         {"/depth_to_imu_transformation.txt", brenvik::kCameraIDDepth},
                         {"/narrow_to_imu_transformation.txt", brenvik::kCameraIDColorPrimary}};
  for (const auto& t : transformations) {
    if (!CheckExtrinsicsAvailable(brenvik::kIMUID0, t.camera)) continue;
    WriteNumbers(directory + t.name, GetExtrinsics(brenvik::kIMUID0, t.camera).T3x4());
  }
  const struct {
    const char* name;
    brenvik::SensorFrameId camera;
  } intrinsics[] = {{"/fisheye_intrinsics.txt", brenvik::kCameraIDMotionTrackingPrimary},
                    {"/narrow_intrinsics.txt", brenvik::kCameraIDColorPrimary},
                    {"/depth_intrinsics.txt", brenvik::kCameraIDDepth}};
  for (const auto& i : intrinsics) {
    if (!CheckIntrinsicsAvailable(i.camera)) continue;
    const camera_models::CameraModel<double>& camera = GetCameraModel(i.camera);
    // Eigen's comma initializer must fill the vector exactly, so pinhole and distortion values
    // together have to number NumParams(). A lens with 4 pinhole and 3 distortion values gives 9
    // numbers, with width and height in front.
    Eigen::VectorXd numbers(camera.NumParams() + 2);
    numbers << camera.image_width(), camera.image_height(), camera.pinhole_params(),
        camera.distortion_coefficients();
    WriteNumbers(directory + i.name, numbers);
  }
}

}  // namespace calibration_provider
