/*
 * Runs ParseCalibrationXml from XML text to finished configuration: strings are assembled from
 * three valid fragments, parsed by TinyXML and handed over together with a real camera factory.
 * Replace(), Camera() and Rig() vary the fragments, so a case can differ from a valid document in
 * a single spot. Cases that must fail start from a seeded configuration, expect it back untouched,
 * and look for a named message in the captured log. The capture has to exist before the parse it
 * watches.
 */
#include "perception/calibration/calibration_xml_io/calibration_xml_io.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"

namespace calibration_xml_io {
namespace {

using Config = brenvik::QuarloCalibrationConfig<double>;

// The %EXTRA% marker must be replaced or erased by Camera() before parsing; used directly, it
// would stay in the document as stray text inside camera_model.
const char kFovCamera[] =
    "<camera><camera_model index=\"0\" type=\"calibu_fu_fv_u0_v0_w\">"
    "<width>640</width><height>480</height><params>[500; 500; 320; 240; 0.92]</params>"
    "%EXTRA%</camera_model></camera>";

// Later tests search for the <intrinsics> element by its exact text, so a change here, even in
// spacing, has to be repeated there. In b_w_b_a the last three numbers, 0.4 to 0.6, are the
// accelerometer bias.
const char kImu[] =
    "<intrinsic_imu_calibration imu_id=\"100\" type=\"linear\">"
    "<gyro_noise_sigma>0.001</gyro_noise_sigma><gyro_bias_sigma>0.0001</gyro_bias_sigma>"
    "<accel_noise_sigma>0.01</accel_noise_sigma><accel_bias_sigma>0.001</accel_bias_sigma>"
    "<b_w_b_a>[0.1; 0.2; 0.3; 0.4; 0.5; 0.6]</b_w_b_a>"
    "<intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>"
    "</intrinsic_imu_calibration>";

// Three rows of four, commas inside a row and a semicolon after it; the fourth column is the
// translation (0.1, 0.2, 0.3).
const char kExtrinsic[] =
    "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"0\">"
    "<A_T_B>[1, 0, 0, 0.1; 0, 1, 0, 0.2; 0, 0, 1, 0.3;]</A_T_B></extrinsic_calibration>";

// Changes the first occurrence only. If nothing matches, the input comes back as it was, so an
// outdated pattern quietly tests the unmodified document.
std::string Replace(std::string s, const std::string& what, const std::string& with) {
  const size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

std::string Camera(const std::string& extra = "") { return Replace(kFovCamera, "%EXTRA%", extra); }

std::string Rig(const std::string& body) { return "<rig><device_id>dev-1</device_id>" + body + "</rig>"; }

// The result of document.Parse is not looked at, so that broken text still reaches the reader
// under test. The configuration is not reset either, which lets callers pass a seeded one.
bool Parse(const std::string& xml, Strictness strictness, Config* config) {
  TiXmlDocument document;
  document.Parse(xml.c_str());
  camera_models::CameraModelFactory<double> factory;
  return ParseCalibrationXml<double>(document, factory, strictness, config);
}

// A configuration that must come out of a failed parse unchanged.
Config Seeded() {
  Config config;
  config.device_id = "before";
  // Frames 7 and 8 appear in none of the XML fragments, so an extrinsic that leaks out of a failed
  // parse adds a second outer key instead of hiding behind this one.
  config.a_T_b_map[7].emplace(8, geometry_toolbox::TypedTransformation<double>());
  return config;
}

// The size counts outer frames: a leaked 100_T_0 would make it 2. Cameras and IMUs are expected
// empty because Seeded() adds none.
void ExpectUnchanged(const Config& config) {
  EXPECT_EQ(config.device_id, "before");
  EXPECT_TRUE(config.id_to_camera.empty());
  EXPECT_TRUE(config.id_to_imu.empty());
  EXPECT_EQ(config.a_T_b_map.size(), 1u);
}

TEST(CalibrationXmlTest, ReadsAWholeRig) {
  Config config;
  ASSERT_TRUE(Parse(Rig(Camera() + kImu + kExtrinsic), kStrict, &config));
  EXPECT_EQ(config.device_id, "dev-1");
  ASSERT_EQ(config.id_to_camera.count(0), 1u);
  const auto& camera = *config.id_to_camera.at(0);
  EXPECT_EQ(camera.camera_type(), "calibu_fu_fv_u0_v0_w");
  EXPECT_EQ(camera.image_width(), 640);
  EXPECT_FALSE(camera.has_rolling_shutter());
  EXPECT_FALSE(camera.has_cutoff_angle());
  ASSERT_EQ(config.id_to_imu.count(100), 1u);
  EXPECT_EQ(config.id_to_imu.at(100).gyro_noise_sigma(), 0.001);
  EXPECT_EQ(config.id_to_imu.at(100).default_accel_bias(), Eigen::Vector3d(0.4, 0.5, 0.6));
  EXPECT_FALSE(config.id_to_imu.at(100).g_sensitivity_enabled());
  EXPECT_TRUE(config.a_T_b_map.at(100).at(0).translation().isApprox(Eigen::Vector3d(0.1, 0.2, 0.3)));
}

TEST(CalibrationXmlTest, CameraOptions) {
  struct Case {
    const char* name;
    std::string extra;
    Strictness strictness;
    bool ok;
    double cutoff;  // < 0: none
    double readout;
  };
  // The document gives the cutoff in degrees and the camera holds radians: 90 becomes pi/2, while
  // 180 becomes pi, which stands for no cutoff and is therefore expected as -1. The same readout
  // time without a direction appears twice, since only the strictness decides whether it fails or
  // falls back to vertical.
  const std::vector<Case> cases = {
      {"cutoff 90", "<cutoff_angle>90</cutoff_angle>", kStrict, true, 1.5707963267948966, 0},
      {"cutoff 180", "<cutoff_angle>180</cutoff_angle>", kStrict, true, -1, 0},
      {"readout, no direction, strict",
       "<rolling_shutter_readout_time>0.03</rolling_shutter_readout_time>", kStrict, false, -1, 0},
      {"readout, no direction, lenient",
       "<rolling_shutter_readout_time>0.03</rolling_shutter_readout_time>", kLenient, true, -1, 0.03},
      {"readout with direction",
       "<rolling_shutter_readout_time>0.02</rolling_shutter_readout_time>"
       "<rolling_shutter_direction>vertical</rolling_shutter_direction>",
       kStrict, true, -1, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that a message logged by an earlier case cannot satisfy a
    // later check.
    android_stand_in::ScopedLogCapture capture;
    Config config = Seeded();
    EXPECT_EQ(Parse(Rig(Camera(c.extra)), c.strictness, &config), c.ok);
    if (!c.ok) {
      ExpectUnchanged(config);
      // The three messages follow one failure upwards: the missing direction, the camera tag that
      // could not be parsed, and the document that is given up because of it.
      EXPECT_TRUE(capture.Contains(6, "No rolling shutter direction specified for a rolling shutter camera."));
      EXPECT_TRUE(capture.Contains(6, "Error parsing camera XML. Returning null cam."));
      EXPECT_TRUE(capture.Contains(6, "Unable to instantiate camera model from parsed 'camera' tag."));
      // A failed parse leaves no camera 0, so the at(0) below would throw.
      continue;
    }
    const auto& camera = *config.id_to_camera.at(0);
    EXPECT_EQ(camera.has_cutoff_angle(), c.cutoff >= 0);
    if (c.cutoff >= 0) EXPECT_EQ(camera.cutoff_angle(), c.cutoff);
    EXPECT_EQ(camera.shutter_readout_time(), c.readout);
    if (c.readout > 0) EXPECT_EQ(camera.rolling_shutter_direction(), camera_models::kVertical);
  }
}

TEST(CalibrationXmlTest, LenientSkipsWhatStrictRefuses) {
  // The inner Replace moves this camera to index 1, as a second camera 0 would fail as a
  // duplicate. The outer one drops the fifth parameter, leaving four for a model that takes five.
  const std::string four_params =
      Replace(Replace(Camera(), "index=\"0\"", "index=\"1\""), "[500; 500; 320; 240; 0.92]", "[500; 500; 320; 240]");
  // Its rows are orthonormal but the determinant is -1, so a check for orthogonality alone would
  // accept this reflection.
  const std::string mirror =
      "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"0\">"
      "<A_T_B>[-1, 0, 0, 0; 0, 1, 0, 0; 0, 0, 1, 0;]</A_T_B></extrinsic_calibration>";
  // A quaternion of norm 0 cannot be normalised to a rotation, and it has to be reported with the
  // same message as the mirrored matrix.
  const std::string zero_q =
      "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"0\">"
      "<A_q_B>[0; 0; 0; 0]</A_q_B></extrinsic_calibration>";
  struct Case {
    const char* name;
    std::string body;
    const char* message;
  };
  for (const Case& c : {Case{"four params", Camera() + four_params,
                             "Unable to instantiate camera model from parsed 'camera' tag."},
                        Case{"mirror", Camera() + mirror, "Invalid rotation matrix between frames 100 and 0."},
                        Case{"zero quaternion", Camera() + zero_q,
                             "Invalid rotation matrix between frames 100 and 0."}}) {
    SCOPED_TRACE(c.name);
    {
      android_stand_in::ScopedLogCapture capture;
      Config config = Seeded();
      EXPECT_FALSE(Parse(Rig(c.body), kStrict, &config));
      ExpectUnchanged(config);
      EXPECT_TRUE(capture.Contains(6, c.message));
    }
    android_stand_in::ScopedLogCapture capture;
    // Starts empty rather than seeded, because this parse succeeds and the checks below are about
    // what it put in.
    Config config;
    EXPECT_TRUE(Parse(Rig(c.body), kLenient, &config));
    // The same text is expected in both modes; only the level changes, from 6 when the parse is
    // refused to 5 when the element is skipped.
    EXPECT_TRUE(capture.Contains(5, c.message));
    EXPECT_EQ(config.id_to_camera.count(0), 1u);  // the good camera is kept
    EXPECT_EQ(config.id_to_camera.count(1), 0u);
    // Also catches a skipped transformation that leaves an empty inner map behind for frame 100.
    EXPECT_EQ(config.a_T_b_map.count(100), 0u);
  }
}

// A quaternion alone implies zero translation, and a position alone implies the identity rotation,
// written with w last as (0, 0, 0, 1). For frame 3 the matrix wins: its 0.5 is expected, and the
// two-number A_p_B beside it must not fail even a strict parse.
TEST(CalibrationXmlTest, ExtrinsicForms) {
  Config config;
  ASSERT_TRUE(Parse(Rig("<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"1\">"
                        "<A_q_B>[0; 0; 0; 1]</A_q_B></extrinsic_calibration>"
                        "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"2\">"
                        "<A_p_B>[0.1; 0; 0]</A_p_B></extrinsic_calibration>"
                        "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"3\">"
                        "<A_T_B>[1, 0, 0, 0.5; 0, 1, 0, 0; 0, 0, 1, 0;]</A_T_B>"
                        "<A_p_B>[0.1; 0]</A_p_B></extrinsic_calibration>"),
                    kStrict, &config));
  EXPECT_EQ(config.a_T_b_map.at(100).at(1).translation(), Eigen::Vector3d::Zero());
  EXPECT_EQ(config.a_T_b_map.at(100).at(2).quaternion(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(config.a_T_b_map.at(100).at(3).translation(), Eigen::Vector3d(0.5, 0, 0));
}

// Identity cross terms take the place of <intrinsics>, since having both is an error, and must
// yield no rotation between gyroscope and accelerometer. The presence of <g_sensitivity> is what
// turns its flag on; kImu has none and reads as disabled.
TEST(CalibrationXmlTest, CrossTermsGiveTheIntrinsics) {
  Config config;
  const std::string imu = Replace(
      kImu, "<intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>",
      "<crossterms>[1, 0, 0, 0, 0, 0; 0, 1, 0, 0, 0, 0; 0, 0, 1, 0, 0, 0; 0, 0, 0, 1, 0, 0; "
      "0, 0, 0, 0, 1, 0; 0, 0, 0, 0, 0, 1]</crossterms>"
      "<g_sensitivity>[1, 2, 3; 4, 5, 6; 7, 8, 9]</g_sensitivity>");
  ASSERT_TRUE(Parse(Rig(imu), kStrict, &config));
  const auto& model = config.id_to_imu.at(100);
  EXPECT_EQ(model.gyro_q_accel(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_TRUE(model.g_sensitivity_enabled());
  // Two mirrored elements pin the row order: reading the text column by column would give 7 here
  // and 3 at (2, 0).
  EXPECT_EQ(model.g_sensitivity_matrix()(0, 2), 3.0);
  EXPECT_EQ(model.g_sensitivity_matrix()(2, 0), 7.0);
}

TEST(CalibrationXmlTest, BrokenDocumentsFailWithANamedError) {
  struct Case {
    const char* name;
    std::string xml;
    const char* message;
  };
  // A well-formed vector of 10000 ones: it converts to numbers without trouble, so the refusal has
  // to come from the camera factory.
  std::string many = "[";
  for (int i = 0; i < 10000; ++i) many += i ? "; 1" : "1";
  many += "]";
  std::string cross35 = "<crossterms>[";
  // A semicolon goes before every sixth number after the first (i = 6, 12, 18, 24, 30), which
  // makes five full rows and a last one of five: 35 of the 36 numbers needed.
  for (int i = 0; i < 35; ++i) cross35 += std::string(i ? (i % 6 ? ", " : "; ") : "") + "1";
  cross35 += "]</crossterms>";
  const std::string no_intrinsics =
      Replace(kImu, "<intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>", "");
  // Each text should break one rule, so that its message identifies the check that fired. The
  // truncated one keeps 60 characters and ends right after the word index inside the camera_model
  // tag. Dropping 0.3 from the transform leaves 11 of 12 numbers.
  const std::vector<Case> cases = {
      {"not a rig", "<gir>" + Camera() + "</gir>", "Could not find 'rig' tag!"},
      {"empty", "", "Could not find 'rig' tag!"},
      {"two rigs", Rig("") + Rig(""), "XML document contains multiple 'rig' tags!"},
      // TinyXML keeps what it read before the cut; the provider reports its own error too.
      {"truncated", Rig(Camera()).substr(0, 60), "Unable to parse camera model from 'camera' tag."},
      {"no index", Rig(Replace(Camera(), "index=\"0\"", "")),
       "Error reading 'index' attribute from <camera_model>"},
      {"abc index", Rig(Replace(Camera(), "index=\"0\"", "index=\"abc\"")),
       "Error reading 'index' attribute from <camera_model>"},
      {"unbalanced vector", Rig(Replace(Camera(), "0.92]", "0.92")),
       "Error converting the vector '[500; 500; 320; 240; 0.92' to scalar values."},
      {"10000 params", Rig(Replace(Camera(), "[500; 500; 320; 240; 0.92]", many)),
       "Unable to instantiate camera model from parsed 'camera' tag."},
      {"camera twice", Rig(Camera() + Camera()), "Camera 0 specified multiple times in XML."},
      {"both imu forms",
       Rig(Replace(kImu, "</intrinsic_imu_calibration>", "<crossterms>[1]</crossterms></intrinsic_imu_calibration>")),
       "<intrinsics> tag and <crossterms> tag are both found."},
      {"no imu form", Rig(no_intrinsics), "Only -1 entries found"},
      {"35 cross terms", Rig(Replace(no_intrinsics, "</intrinsic_imu_calibration>", cross35 + "</intrinsic_imu_calibration>")),
       "to 6 x 6 matrix. Only 35 entries found"},
      {"11 transform numbers", Rig(Replace(kExtrinsic, "0, 0, 1, 0.3;", "0, 0, 1;")),
       "Expected to parse 12 values. Only parsed 11"},
      {"no frame id", Rig(Replace(kExtrinsic, "frame_B_id=\"0\"", "")),
       "Error reading 'frame_B_id' attribute from transform node"},
      {"extrinsic twice", Rig(std::string(kExtrinsic) + kExtrinsic),
       "Extrinsics for 100_T_0 specified multiple times in XML."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    Config config = Seeded();
    EXPECT_FALSE(Parse(c.xml, kStrict, &config));
    ExpectUnchanged(config);
    // Some expected messages are only fragments, leaving out the parts that repeat the input.
    EXPECT_TRUE(capture.Contains(6, c.message));
  }
}

TEST(CalibrationXmlTest, DamagedTextsNeverCrash) {
  const std::string valid = Rig(Camera("<cutoff_angle>120</cutoff_angle>") + kImu + kExtrinsic);
  // The fixed seed repeats the same damage on every run with a given standard library; the
  // distributions may map it differently in another one.
  std::mt19937 random(17);
  for (int trial = 0; trial < 400; ++trial) {
    std::string text = valid;
    if (trial % 2 == 0) {
      // Both ends are included: length 0 gives an empty document and the full length leaves the
      // text valid.
      text.resize(std::uniform_int_distribution<size_t>(0, text.size())(random));
    } else {
      for (int flips = 0; flips < 3; ++flips) {
        // Bytes start at 1 because Parse() passes a C string, where a zero byte would merely cut
        // the text, as the even trials already do.
        text[std::uniform_int_distribution<size_t>(0, text.size() - 1)(random)] =
            static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      }
    }
    Config config;
    // Taking the mode modulo 3 and the damage modulo 2 covers all four pairings. The result is
    // ignored, since damaged text may still be a valid document.
    Parse(text, trial % 3 == 0 ? kStrict : kLenient, &config);
  }
}

}  // namespace
}  // namespace calibration_xml_io
