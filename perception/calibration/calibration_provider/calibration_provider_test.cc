/*
 * Exercises the calibration provider from its property lookups and document loading through
 * fallback and merging to the runtime queries. The file-based tests write their sources into a
 * fresh temporary directory, build a provider from a Config, then check both the calibration copy
 * and the captured log, because the public interface does not tell which source was used. Loading
 * happens in the constructor, so a log capture has to exist before the provider does. The runtime
 * tests pass in a calibration built in memory instead. Expected calibrations are parsed without
 * the provider and compared as device profile messages.
 */
#include "perception/calibration/calibration_provider/calibration_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <Eigen/Geometry>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_provider/built_in_calibrations.h"
#include "perception/calibration/calibration_provider/calibration_fixes.h"
#include "perception/calibration/calibration_xml_io/calibration_xml_io.h"
#include "tinyxml.h"

namespace calibration_provider {
namespace {

using ::testing::EndsWith;
using CalibrationConfig = brenvik::QuarloCalibrationConfig<double>;
using Config = CalibrationProvider::Config;
using Transformation = geometry_toolbox::TypedTransformation<double>;

// Android log priorities, matched against the priority of each captured entry.
constexpr int kWarning = 5;
constexpr int kInfo = 4;
constexpr int kError = 6;

// A file that cannot be opened reads as "", so a comparison with non-empty text also fails when
// the file is missing.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The entries of that priority, without the "file.cc:12 " prefix and the final line feed.
std::vector<std::string> Messages(android_stand_in::ScopedLogCapture* capture, int priority) {
  std::vector<std::string> messages;
  for (const auto& e : capture->Entries()) {
    if (e.priority != priority) continue;
    // The prefix ends at the first blank: "file.cc:12 Failed to open" becomes "Failed to open".
    // Without a blank, find returns npos, npos + 1 wraps to 0 and the whole text is kept.
    std::string text = e.text.substr(e.text.find(' ') + 1);
    // Strips a single line feed, the one that ends the log entry. A message that itself ends in a
    // line feed keeps its own, which is why the expected fallback reports below still end in "\n".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    messages.push_back(text);
  }
  return messages;
}

// Parses a calibration text directly, without the provider's fallbacks, fixes or merging, to serve
// as the expected value. A rejected text is recorded as a failure but does not stop the caller,
// which then goes on with whatever the config holds.
CalibrationConfig ParseXml(std::string_view xml) {
  TiXmlDocument document;
  // TinyXML reads up to a terminating NUL, which a string_view does not promise, hence the
  // std::string copy. The copy lives until the end of this statement, long enough for the parse.
  document.Parse(std::string(xml).c_str());
  camera_models::CameraModelFactory<double> factory;
  CalibrationConfig config;
  EXPECT_TRUE(calibration_xml_io::ParseCalibrationXml<double>(document, factory,
                                                             calibration_xml_io::kStrict, &config));
  return config;
}

// Converts to the message form in which calibrations are compared. A failed conversion is itself a
// test failure, so a call that ignores the result still checks that the config can be converted.
brenvik::DeviceProfileProto Profile(const CalibrationConfig& config) {
  brenvik::DeviceProfileProto profile;
  EXPECT_TRUE(calibration::BuildDeviceProfileProtoFromCalibrationConfig<double>(config, &profile));
  return profile;
}

// Extrinsics compare as a set: their order follows hash maps.
bool SameCalibration(const CalibrationConfig& a, const CalibrationConfig& b) {
  // Both sides go through the same conversion to a profile message, so the differencer can walk
  // them field by field. Apart from the extrinsics, repeated fields are compared in order.
  google::protobuf::util::MessageDifferencer differencer;
  differencer.TreatAsSet(
      brenvik::DeviceProfileProto::descriptor()->FindFieldByName("extrinsic_calibrations"));
  std::string report;
  // Has to be set before Compare, which fills the string while it walks the two messages.
  differencer.ReportDifferencesToString(&report);
  const bool same = differencer.Compare(Profile(a), Profile(b));
  // Reports the differing fields here; the caller's own EXPECT_TRUE on the result then adds the
  // line of the failing test.
  EXPECT_TRUE(same) << report;
  return same;
}

// Gives each test its own directory and an empty set of Android properties. The members are public
// so that the lambdas in the SourceErrorCodes table can reach Write and dir_ through a
// ProviderFiles pointer.
class ProviderFiles : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array rather than a
    // pointer to a literal.
    char pattern[] = "/tmp/calibration_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The properties outlive a single test, and FromPropertiesOnThisMachine sets two of them.
    // Without the reset they could change the result of a test that runs later in the same
    // process.
    android_stand_in::ClearAllSystemProperties();
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string Write(const std::string& name, std::string_view text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the path is returned. The view is written by length, which keeps embedded NULs, and an
    // existing file of that name is overwritten.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// ------------------------------------------------------------------------------------------
// Sources and properties.

TEST_F(ProviderFiles, VendorPropertiesFile) {
  // Each line covers one parsing rule: a longer key that merely starts with the wanted one must
  // not match, a line without "=" is skipped, blanks and tabs around key and value are dropped,
  // the split is at the first "=" so that "a=b" survives as a value, and the last line counts
  // without its line feed.
  const std::string file = Write("quarlo.properties",
                                 "calibration_cad_extra=/wrong\n"
                                 "no separator here\n"
                                 " \t calibration_cad \t= \t/system/cad.xml \t\n"
                                 "calibration_fac=a=b\n"
                                 "last=without line feed");
  // The requested key is trimmed too, as the second case shows, while letter case matters and a
  // prefix such as "calibration" finds nothing.
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {{"calibration_cad", true, "/system/cad.xml"},
               {" calibration_cad\t", true, "/system/cad.xml"},
               {"calibration_fac", true, "a=b"},
               {"last", true, "without line feed"},
               {"Calibration_cad", false, "untouched"},
               {"calibration", false, "untouched"}};
  for (const auto& c : cases) {
    // A marker value: a failed lookup must leave the output as it was, not clear it.
    std::string value = "untouched";
    EXPECT_EQ(GetQuarloProperty(c.key, &value, file), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  std::string value = "untouched";
  EXPECT_FALSE(GetQuarloProperty("calibration_cad", &value, dir_ + "/missing"));
  EXPECT_EQ(trim(" \t \t"), "");
}

TEST_F(ProviderFiles, ProcessLocalDirectory) {
  // The explicit lengths keep the NULs that a plain literal conversion would cut off. The first
  // command line has 23 characters of path, a NUL and 8 characters of argument, 32 in all; its
  // name is cut at the NUL and then after the last "/", giving "app_process". The third starts
  // with a NUL, so the process name is empty and the call fails without touching the output.
  const struct {
    std::string cmdline;
    bool ok;
    const char* path;
  } cases[] = {{std::string("/system/bin/app_process\0-Xzygote", 32), true,
                "/data/data/app_process/files/"},
               {std::string("com.example.app\0", 16), true, "/data/data/com.example.app/files/"},
               {std::string("\0x", 2), false, "untouched"}};
  for (const auto& c : cases) {
    std::string path = "untouched";
    EXPECT_EQ(GetProcessLocalDirectory(&path, Write("cmdline", c.cmdline)), c.ok);
    EXPECT_EQ(path, c.path);
  }
  std::string path;
  EXPECT_FALSE(GetProcessLocalDirectory(&path, dir_ + "/missing"));
}

TEST_F(ProviderFiles, FromPropertiesOnThisMachine) {
  std::string process_dir;
  ASSERT_TRUE(GetProcessLocalDirectory(&process_dir, kProcSelfCmdlinePath));
  // The directory follows from the name of the running executable, so renaming the test binary
  // means changing this text.
  EXPECT_EQ(process_dir, "/data/data/perception_calibration_provider_test/files/");
  {
    android_stand_in::ScopedLogCapture capture;
    // The empty factory and CAD paths hold on a machine where the vendor properties file does not
    // define them either. The missing CAD property is warned about, the missing factory property
    // is not.
    const Config config = Config::FromProperties();
    EXPECT_EQ(config.online_calibration_file, process_dir + "config/online-calibration.xml");
    EXPECT_EQ(config.factory_calibration_file, "");
    EXPECT_EQ(config.cad_calibration_file, "");
    EXPECT_EQ(config.active_file, Config::kOnlineCalibrationFile);
    EXPECT_TRUE(config.use_hardcoded_cad_model_fallback);
    EXPECT_THAT(Messages(&capture, kWarning),
                ::testing::ElementsAre("Defaulting to persistent calibration file.",
                                       "Property calibration_cad is not defined."));
  }
  {
    // The CAD path comes from a "persist." property and the factory path from an "ro." one, so
    // both name families are covered in one run. The warnings are expected in lookup order:
    // online, factory, CAD.
    android_stand_in::SetSystemProperty("persist.config.calibration_cad", "/sdcard/cad.xml");
    android_stand_in::SetSystemProperty("ro.config.calibration_fac", "/sdcard/fac.xml");
    android_stand_in::ScopedLogCapture capture;
    const Config config = Config::FromProperties(Config::kFactoryCalibrationFile);
    EXPECT_EQ(config.cad_calibration_file, "/sdcard/cad.xml");
    EXPECT_EQ(config.factory_calibration_file, "/sdcard/fac.xml");
    EXPECT_EQ(config.active_file, Config::kFactoryCalibrationFile);
    EXPECT_THAT(Messages(&capture, kWarning),
                ::testing::ElementsAre(
                    "Defaulting to persistent calibration file.",
                    "Setting factory calibration from Android property. This method will be "
                    "deprecated in API >= 24.",
                    "Setting cad calibration file from Android property. This method will be "
                    "deprecated in API >= 24."));
  }
}

TEST(ConfigTest, NamesAndFiles) {
  const Config config("fac", "cad", "online", Config::kFactoryCalibrationFile, false,
                      device_provider::kEmulator);
  EXPECT_EQ(config.CurrentlyActiveCalibrationFile(), "fac");
  EXPECT_EQ(config.GetCalibrationFile(Config::kOnlineCalibrationFile), "online");
  EXPECT_EQ(config.GetCalibrationFile(Config::kCadCalibrationFile), "cad");
  // A value outside the enumeration yields the factory path, which in this config is also the
  // active file.
  EXPECT_EQ(config.GetCalibrationFile(static_cast<Config::ActiveFile>(7)), "fac");
  // The death test runs the call in a child process, so the checks after it still execute.
  EXPECT_DEATH(config.GetCalibrationFile(Config::kHardcodedCadModel), "Can't request cad-model file.");
  std::ostringstream names;
  // The value 4 is one past the last enumerator and prints nothing, so the stream holds just the
  // two names, joined without a separator.
  names << Config::kOnlineCalibrationFile << Config::kHardcodedCadModel
        << static_cast<Config::ActiveFile>(4);
  EXPECT_EQ(names.str(), "kOnlineCalibrationFilekHardcodedCadModel");
  EXPECT_EQ(ActiveFileLabel(Config::kCadCalibrationFile), "CAD calibration");
  EXPECT_EQ(ActiveFileLabel(static_cast<Config::ActiveFile>(4)), "");
  // The highest defined code is kSuccess, 10, so 11 is the first value without a message.
  EXPECT_EQ(MessageFromErrorCode(static_cast<LoadCalibrationFileErrorCode>(11), "f", "d"), "");
  EXPECT_EQ(MessageFromErrorCode(kUnhandledDeviceType, "f", "kEmulator"),
            "Could not load hardcoded CAD model. Invalid or unhandled device ID kEmulator");
  EXPECT_EQ(generic::GetExtension("/a.b/file"), ".b/file");
  EXPECT_EQ(generic::GetExtension("/a/file"), "");
  EXPECT_EQ(generic::GetExtension("/a/p.proto"), ".proto");
}

// ------------------------------------------------------------------------------------------
// Built-in calibrations.

TEST(BuiltInCalibrations, EveryTextIsAValidCalibration) {
  for (auto type : {device_provider::kEmulator, device_provider::kDevKitA,
                    device_provider::kPhoneA1001}) {
    // The lookup returns a pointer so that it can give null for a device type without a text; the
    // assertion has to come before the dereference.
    const std::string_view* text = CadXmlStringFromHardcodedDeviceType(type);
    ASSERT_NE(text, nullptr);
    const CalibrationConfig config = ParseXml(*text);
    EXPECT_EQ(config.id_to_imu.count(100), 1u);
    EXPECT_TRUE(brenvik::CheckExtrinsicsAvailable(config, brenvik::kIMUID0, brenvik::kCameraIDMotionTrackingPrimary));
    // Called for its own expectation, that the calibration converts to a device profile; the
    // result is not needed.
    Profile(config);
  }
  EXPECT_EQ(ParseXml(factory_cal_configs::kEmulatorCad).id_to_camera.size(), 4u);
}

TEST(BuiltInCalibrations, DocumentsByDeviceType) {
  TiXmlDocument first, second;
  std::string text;
  EXPECT_EQ(TiXmlDocumentFromHardcodedCadModel(device_provider::kPhoneA1001, &first, &text), kSuccess);
  EXPECT_EQ(text, factory_cal_configs::kPhoneAAverage);
  // The second phone type must yield the same document as the first. The null argument shows that
  // the text output is optional.
  EXPECT_EQ(TiXmlDocumentFromHardcodedCadModel(device_provider::kPhoneA1002, &second, nullptr), kSuccess);
  // TinyXML documents have no equality operator, so both are printed and the texts compared.
  TiXmlPrinter a, b;
  first.Accept(&a);
  second.Accept(&b);
  EXPECT_EQ(std::string(a.CStr()), std::string(b.CStr()));

  android_stand_in::ScopedLogCapture capture;
  TiXmlDocument none;
  // On failure the text output must keep its previous value.
  text = "untouched";
  EXPECT_EQ(TiXmlDocumentFromHardcodedCadModel(device_provider::kUnknownDevice, &none, &text),
            kHardcodedCadModelUnavailable);
  EXPECT_EQ(text, "untouched");
  EXPECT_THAT(Messages(&capture, kError),
              ::testing::ElementsAre("Hardcoded CAD model unavailable for device kUnknownDevice"));
}

// ------------------------------------------------------------------------------------------
// Loading and falling back.

TEST_F(ProviderFiles, FallsBackFromOnlineToFactory) {
  const std::string factory = Write("factory.xml", factory_cal_configs::kDevKitACad);
  // This path is never written, which makes the online step fail with "File does not exist" and
  // moves the search on to the factory file.
  const std::string online = dir_ + "/online-calibration.xml";
  android_stand_in::ScopedLogCapture capture;
  CalibrationProvider provider(Config(factory, "", online, Config::kOnlineCalibrationFile, true,
                                      device_provider::kDevKitA));
  ASSERT_TRUE(provider.IsValid());
  const std::vector<std::string> warnings = Messages(&capture, kWarning);
  // Contains rather than ElementsAre, because the CAD side is loaded in a chain of its own. With
  // an empty CAD path that chain falls back as well and adds its own warning.
  EXPECT_THAT(warnings, ::testing::Contains(
                            "Requested parsing of Online calibration, but fell back to Factory "
                            "calibration: " + factory + ".\nAttempted fallbacks:\n"
                            "- Online calibration: File does not exist: " + online + ".\n"));
  EXPECT_THAT(Messages(&capture, kInfo),
              ::testing::Contains(
                  "Instantiating calibration provider with sources:\n"
                  "\tCAD: \n"
                  "\tFactory: " + factory + "\n"
                  "\tOnline: " + online + "\n"
                  "\tActiveFile: kOnlineCalibrationFile\n"
                  "\tHardcoded CAD model fallback: Enabled\n"
                  "\tDevice type: kDevKitA"));
  // The CAD side came from the built-in model of the device type; the factory file is the same
  // text, so the merge is that calibration.
  EXPECT_TRUE(SameCalibration(provider.GetQuarloCalibrationConfigCopy(),
                              ParseXml(factory_cal_configs::kDevKitACad)));
}

TEST_F(ProviderFiles, NoFilesGivesTheBuiltInCalibration) {
  android_stand_in::ScopedLogCapture capture;
  CalibrationProvider provider(Config("", "", "", Config::kOnlineCalibrationFile, true,
                                      device_provider::kEmulator));
  ASSERT_TRUE(provider.IsValid());
  const std::string code9 =
      "Could not load hardcoded CAD model. It is only available when:\n"
      "  - Explicitly setting the active file to kHardcodedCadModel.\n"
      "  - On device, as a fallback when reading the CAD calibration file fails.";
  // Two chains run in order. The first starts at the online source and fails at each of its four
  // steps; there the built-in model is refused although the fallback is enabled, because the
  // online file is the active one. The second starts at the CAD file and does reach the built-in
  // model, which has no file name, hence the empty path after "Successfully parsed file: ".
  EXPECT_THAT(Messages(&capture, kWarning),
              ::testing::ElementsAre(
                  "Requested parsing of Online calibration, but failed to parse it and the "
                  "following fallbacks: \n"
                  "- Online calibration: File not set.\n"
                  "- Factory calibration: File not set.\n"
                  "- CAD calibration: File not set.\n"
                  "- Hardcoded CAD model: " + code9 + "\n",
                  "Requested parsing of CAD calibration, but fell back to Hardcoded CAD model.\n"
                  "Attempted fallbacks:\n"
                  "- CAD calibration: File not set.\n"
                  "- Hardcoded CAD model: Successfully parsed file: \n"));
  CalibrationConfig expected = ParseXml(factory_cal_configs::kEmulatorCad);
  // The provider replaces links between cameras with links to the IMU, so the parsed text needs
  // the same conversion before the two can be equal.
  ASSERT_TRUE(internal::ConvertCameraToCameraTransforms(&expected.a_T_b_map));
  EXPECT_TRUE(SameCalibration(provider.GetQuarloCalibrationConfigCopy(), expected));
}

TEST_F(ProviderFiles, CadChainFailureLeavesAnInvalidProvider) {
  // Two ways to lose the last resort: the fallback is enabled but the device type has no built-in
  // model, or the type has one but the fallback is disabled. Both end in the same message for the
  // built-in step.
  const struct {
    Config config;
    const char* last_line;
  } cases[] = {
      {Config("", "", "", Config::kOnlineCalibrationFile, true, device_provider::kUnknownDevice),
       "- Hardcoded CAD model: Could not load hardcoded CAD model. It is only available when:"},
      {Config("", "", "", Config::kCadCalibrationFile, false, device_provider::kEmulator),
       "- Hardcoded CAD model: Could not load hardcoded CAD model. It is only available when:"},
  };
  for (const auto& c : cases) {
    android_stand_in::ScopedLogCapture capture;
    CalibrationProvider provider(c.config);
    EXPECT_FALSE(provider.IsValid());
    EXPECT_TRUE(capture.Contains(kWarning, "Requested parsing of CAD calibration, but failed to parse it"));
    EXPECT_TRUE(capture.Contains(kWarning, c.last_line));
    // An invalid provider can still be queried for a copy, which then holds no cameras.
    EXPECT_TRUE(provider.GetQuarloCalibrationConfigCopy().id_to_camera.empty());
  }
}

TEST_F(ProviderFiles, OnlyADeviceProfileAsCad) {
  // The profile is derived from a built-in XML text, so the test needs no data file of its own.
  const brenvik::DeviceProfileProto profile = Profile(ParseXml(factory_cal_configs::kDevKitACad));
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(profile, &text));
  const std::string cad = Write("device_profile_devy.proto", text);
  android_stand_in::ScopedLogCapture capture;
  // With an unknown device type there is no built-in model to fall back to, so a valid provider
  // shows that the profile file was read. That one file serves twice: as the end of the online
  // chain, reported as a warning, and as the directly requested CAD source, reported as
  // information.
  CalibrationProvider provider(Config("", cad, "", Config::kOnlineCalibrationFile, true,
                                      device_provider::kUnknownDevice));
  ASSERT_TRUE(provider.IsValid());
  EXPECT_THAT(Messages(&capture, kWarning),
              ::testing::Contains("Requested parsing of Online calibration, but fell back to "
                                  "CAD calibration: " + cad + ".\nAttempted fallbacks:\n"
                                  "- Online calibration: File not set.\n"
                                  "- Factory calibration: File not set.\n"));
  EXPECT_THAT(Messages(&capture, kInfo),
              ::testing::Contains("Successfully parsed requested CAD calibration: " + cad + "."));
  camera_models::CameraModelFactory<double> factory;
  CalibrationConfig expected;
  calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory, &expected);
  EXPECT_TRUE(SameCalibration(provider.GetQuarloCalibrationConfigCopy(), expected));
}

TEST_F(ProviderFiles, SourceErrorCodes) {
  // Profiles and XML files fail differently: an empty XML file is a parse error but an empty
  // profile a read error, and a missing profile is an opening error where a missing XML file is
  // reported as not existing.
  const struct {
    const char* name;
    // A function rather than a path, because the directory is known only once the fixture has been
    // set up.
    std::function<std::string(ProviderFiles*)> make;
    std::string line;  // the online step's report line, after "- Online calibration: "
  } cases[] = {
      {"empty XML", [](ProviderFiles* t) { return t->Write("empty.xml", ""); },
       "Could not parse XML file: %."},
      {"unparsable profile", [](ProviderFiles* t) { return t->Write("p.proto", "cameras {"); },
       "Could not parse XML file: %."},
      {"empty profile", [](ProviderFiles* t) { return t->Write("e.proto", ""); },
       "Error reading file: %."},
      {"missing profile", [](ProviderFiles* t) { return t->dir_ + "/none.proto"; },
       "Error opening file: %."},
      {"unreadable", [](ProviderFiles* t) {
         const std::string path = t->Write("locked.xml", "<rig/>");
         // Mode 0 leaves the file in place but unreadable, which separates the permission error
         // from a missing file. TearDown can still delete it, since removal depends on the rights
         // of the directory.
         chmod(path.c_str(), 0);
         return path;
       },
       "File does not have adequate permissions: %."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "unreadable" && geteuid() == 0) continue;  // root reads anything
    const std::string path = c.make(this);
    std::string line = c.line;
    // The "%" in the expected line stands for the path, which differs from run to run.
    line.replace(line.find('%'), 1, path);
    android_stand_in::ScopedLogCapture capture;
    CalibrationProvider provider(Config("", "", path, Config::kOnlineCalibrationFile, true,
                                        device_provider::kEmulator));
    EXPECT_TRUE(capture.Contains(kWarning, "- Online calibration: " + line + "\n")) << line;
  }
}

TEST_F(ProviderFiles, ActiveXmlTheReaderRejectsIsNotReplaced) {
  // Loads as XML but is no calibration: code 6, and no fallback to the factory file.
  const std::string online = Write("online.xml", "<rig><camera/></rig>");
  // A usable calibration of another device: if the provider did fall back to it, the comparison at
  // the end would show the difference.
  const std::string factory = Write("factory.xml", factory_cal_configs::kPhoneAAverage);
  android_stand_in::ScopedLogCapture capture;
  CalibrationProvider provider(Config(factory, "", online, Config::kOnlineCalibrationFile, true,
                                      device_provider::kEmulator));
  ASSERT_TRUE(provider.IsValid());
  EXPECT_TRUE(capture.Contains(kWarning, "Requested parsing of Online calibration, but failed to "
                                         "parse it and the following fallbacks: \n"));
  // The result is the CAD (built-in emulator) calibration alone.
  CalibrationConfig expected = ParseXml(factory_cal_configs::kEmulatorCad);
  ASSERT_TRUE(internal::ConvertCameraToCameraTransforms(&expected.a_T_b_map));
  EXPECT_TRUE(SameCalibration(provider.GetQuarloCalibrationConfigCopy(), expected));
}

// ------------------------------------------------------------------------------------------
// The runtime's construction and queries.

Transformation Pose(double angle, const Eigen::Vector3d& p) {
  // Builds the 3x4 matrix [R | p], a rotation by angle radians about z followed by the translation
  // p.
  Eigen::Matrix<double, 3, 4> T;
  T.leftCols<3>() = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  T.col(3) = p;
  return Transformation(T);
}

// A 640x480 camera whose parameters follow the order in the model name: both focal lengths 500,
// centre (320, 240), then w. Varying w gives tests distinguishable cameras.
std::unique_ptr<camera_models::CameraModel<double>> Fov(double w) {
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd params(5);
  params << 500, 500, 320, 240, w;
  return factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", params, 640, 480);
}

TEST(RuntimeProvider, ColourCameraLinkBecomesImuLinks) {
  CalibrationConfig calibration;
  const Transformation imu_T_0 = Pose(0.3, {0.01, 0.02, 0.0});
  const Transformation c0_T_1 = Pose(-0.2, {0.05, 0.0, 0.01});
  calibration.id_to_camera[0] = Fov(0.9);
  calibration.id_to_camera[1] = Fov(0.8);
  // The outer key is frame a and the inner key frame b, so this entry is imu_T_0 and the next one
  // c0_T_1. Camera 1 therefore starts out with no direct link to the IMU.
  calibration.a_T_b_map[100].emplace(0, imu_T_0);
  calibration.a_T_b_map[0].emplace(1, c0_T_1);
  CalibrationProvider provider("vendor/prodx/devy:8.1.0/BUILD/42:user/keys", calibration);
  ASSERT_TRUE(provider.IsValid());
  const CalibrationConfig copy = provider.GetQuarloCalibrationConfigCopy();
  EXPECT_EQ(copy.a_T_b_map.count(0), 0u);
  ASSERT_TRUE(provider.CheckExtrinsicsAvailable(brenvik::kIMUID0, brenvik::kCameraIDColorPrimary));
  // The new link is the product of the two given ones. The rotations add up to 0.3 - 0.2 = 0.1
  // radians about z, and the translation becomes roughly (0.058, 0.035, 0.01), the camera offset
  // turned by 0.3 radians plus (0.01, 0.02, 0).
  EXPECT_TRUE(provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kCameraIDColorPrimary)
                  .T3x4()
                  .isApprox((imu_T_0 * c0_T_1).T3x4(), 1e-12));
  // Frame 100 appears in the extrinsics, but no IMU model was supplied under that id, and it is
  // the model that this query looks for.
  EXPECT_FALSE(provider.CheckImuAvailable(100));
  // Equal addresses show that the query returns the stored model and not a new copy on each call.
  EXPECT_EQ(&provider.GetCameraModel(0), &provider.GetCameraModel(0));
  EXPECT_EQ(provider.GetCameraModel(1).image_width(), 640);
  EXPECT_DEATH(provider.GetCameraModel(3), "Check failed: found Failed to find camera with id 3");
}

TEST(RuntimeProvider, MotionTrackingCameras) {
  const struct {
    // Camera 4 is listed even without camera 0, but only on request, and camera 1 does not count
    // as a tracking camera.
    std::vector<int> cameras;
    std::vector<int> with_secondary, without;
  } cases[] = {{{0, 4}, {0, 4}, {0}}, {{4}, {4}, {}}, {{0, 1}, {0}, {0}}, {{}, {}, {}}};
  for (const auto& c : cases) {
    CalibrationConfig calibration;
    for (int id : c.cameras) calibration.id_to_camera[id] = Fov(0.9);
    CalibrationProvider provider("", calibration);
    EXPECT_EQ(provider.GetMotionTrackingCameraIds(true), c.with_secondary);
    EXPECT_EQ(provider.GetMotionTrackingCameraIds(false), c.without);
  }
}

TEST(RuntimeProvider, GravityAtTheDefaultLocation) {
  CalibrationProvider provider("", CalibrationConfig());
  ASSERT_NE(provider.GetGeoLocation(), nullptr);
  // An empty calibration is enough, since gravity depends on the default location alone. The
  // comparison is exact, without a tolerance.
  EXPECT_EQ(provider.GetGravity(), Eigen::Vector3d(0.0, 0.0, -9.780327));
}

TEST_F(ProviderFiles, CalibrationTextFiles) {
  CalibrationConfig calibration;
  calibration.id_to_camera[0] = Fov(0.9);
  calibration.a_T_b_map[100].emplace(0, Transformation());
  calibration.id_to_imu[100] = imu_toolbox::LinearImuModel();
  CalibrationProvider provider("", calibration);
  EXPECT_TRUE(provider.CheckImuAvailable(100));
  provider.WriteCalibrationTextFiles(dir_);
  // The identity pose written row by row as 3x4: each run of four numbers is one row, with the
  // translation in its last place.
  EXPECT_EQ(Read(dir_ + "/fisheye_to_imu_transformation.txt"), "1,0,0,0,0,1,0,0,0,0,1,0");
  // Image width and height come first, then the model parameters in their own order.
  EXPECT_EQ(Read(dir_ + "/fisheye_intrinsics.txt"), "640,480,500,500,320,240,0.9");
  // The calibration has no camera behind these files, so they must not be created at all, not even
  // empty.
  for (const char* absent : {"/depth_to_imu_transformation.txt", "/narrow_intrinsics.txt"}) {
    EXPECT_FALSE(std::ifstream(dir_ + absent).is_open()) << absent;
  }

  // Started here so that messages from the first provider are not counted below.
  android_stand_in::ScopedLogCapture capture;
  CalibrationConfig full = ParseXml(factory_cal_configs::kEmulatorCad);
  full.id_to_camera[0] = Fov(0.9);
  CalibrationProvider emulator("", full);
  // The directory does not exist and is not created, so each attempt to open a file fails and is
  // logged. With three transformations and three sets of intrinsics available that makes six
  // errors, which also shows that one failure does not stop the remaining files.
  emulator.WriteCalibrationTextFiles(dir_ + "/missing");
  const std::vector<std::string> errors = Messages(&capture, kError);
  EXPECT_EQ(errors.size(), 6u);
  for (const std::string& e : errors) EXPECT_THAT(e, ::testing::StartsWith("Failed to open file " + dir_ + "/missing/"));
}

}  // namespace
}  // namespace calibration_provider
