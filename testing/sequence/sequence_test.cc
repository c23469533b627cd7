/*
 * Checks the sequence reader against small folders written on the spot in both layouts.
 * MakeOwnFolder and MakeEurocFolder build a valid folder in a new temporary directory, and the two
 * reading tests load one and compare the result with the numbers written. The two refusal tests
 * list BadCase entries, whose damage function spoils a folder and returns the exact error
 * expected; ExpectRefused runs the list. Edits are made by line number through ReplaceLine and
 * ReplaceLineWith, so the rows the builders write and the rows the cases replace must change
 * together.
 */
#include "testing/sequence/sequence.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "testing/sequence/csv.h"
#include "testing/sequence/sequence_profile.h"
#include "testing/sequence/text_profile.h"

namespace replay {
namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// mkdtemp creates the directory and writes its name over the XXXXXX in place, so the pattern must
// be a writable array, not a pointer to a literal. The name is copied into the returned string
// before the array goes out of scope.
std::string TempFolder() {
  char pattern[] = "/tmp/replay_sequence_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  return made;
}

// Replaces the file's whole content; the folder must already exist. The stream closes on return,
// so a reader called next sees the full text. The length comes from the string, so PNG bytes with
// zeros in them pass through unchanged.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A failed read is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value; the test then carries on with whatever text there is.
std::string ReadText(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadWholeFile(path, &text).ok());
  return text;
}

// The steps differ by axis (7 across, 3 down), so swapped rows and columns would change the
// pixels. At 8x6 the largest value is 7*7 + 5*3 = 64; larger images wrap at 256 through the cast.
GrayImage Gradient(int width, int height) {
  GrayImage image;
  image.width = width;
  image.height = height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.pixels.push_back(static_cast<uint8_t>(x * 7 + y * 3));
  }
  return image;
}

// A 16-bit grey or 8-bit colour PNG, which frames must not be.
void WriteOtherPng(const std::string& path, int bit_depth, int color_type) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  const int channels = color_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
  // The size matches the 8x6 camera of MakeOwnFolder, so such a frame can be refused for its
  // format and not for its size.
  const int width = 8, height = 6;
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Bytes in one row: 8 * 1 * 16 / 8 = 16 for 16-bit grey, 8 * 3 * 8 / 8 = 24 for 8-bit colour.
  // The same row is written for each line of the image.
  std::vector<uint8_t> row(width * channels * bit_depth / 8, 100);
  for (int y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// The calibration behind the own-layout folder, also used as the expected value after reading. Its
// order matters to the tests: extrinsics[0] is IMU from camera 0 and extrinsics[1] is IMU from the
// Android device frame.
SequenceCalibration SmallCalibration(int width, int height) {
  SequenceCalibration c;
  CameraCalibration camera;
  camera.id = 0;
  camera.model_type = "calibu_fu_fv_u0_v0_w";
  // These values are exact in binary, so the reading test can compare them with == after the trip
  // through text.
  camera.params = {100.5, 101.25, 3.5, 2.5, 0.875};
  camera.width = width;
  camera.height = height;
  camera.readout_time_ns = 12345;
  c.cameras.push_back(camera);
  c.imu.gyro_noise_sigma = 1.7e-4;
  c.imu.accel_noise_sigma = 2e-3;
  c.imu.gyro_bias_sigma = 2e-5;
  c.imu.accel_bias_sigma = 3e-3;
  Extrinsic e;
  e.frame_a = kFrameImu;
  e.frame_b = kFrameCamera0;
  e.a_T_b = Rigid(Eigen::Vector4d(0.1, -0.2, 0.3, 0.9), Eigen::Vector3d(0.01, 0.02, -0.03));
  c.extrinsics.push_back(e);
  e.frame_b = kFrameAndroid;
  // A 90 degree turn about z in JPL form: device (x, y, z) becomes (y, -x, z) in the IMU frame. A
  // turn this large makes a missing or inverted rotation show up in the samples.
  e.a_T_b = Rigid(Eigen::Vector4d(0, 0, std::sqrt(0.5), std::sqrt(0.5)), Eigen::Vector3d::Zero());
  c.extrinsics.push_back(e);
  return c;
}

// Our own layout: 3 frames of 8x6, 20 IMU rows, 5 ground-truth rows.
std::string MakeOwnFolder() {
  const std::string folder = TempFolder();
  WriteText(folder + "/device_profile.proto", DeviceProfileText(SmallCalibration(8, 6)));
  std::string imu = "#t_ns,gx,gy,gz,ax,ay,az\n";
  for (int i = 0; i < 20; ++i) {
    imu += std::to_string(1000000000LL + 5000000LL * i) + ",0.1,0.2,0.3,1.5,-2.5,9.75\n";
  }
  WriteText(folder + "/imu.csv", imu);
  mkdir((folder + "/cam0").c_str(), 0755);
  // Frames at 1.010, 1.043 and 1.076 s lie inside the IMU span of 1.000 to 1.095 s, and the 19 ms
  // of IMU data after the last frame are within the reader's margin. No manifest is written, so
  // frame and sample counts are not checked against one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(WriteGrayPng(folder + "/cam0/" + std::to_string(1010000000LL + 33000000LL * i) +
                                 ".png",
                             Gradient(8, 6))
                    .ok());
  }
  std::string truth = "#t_ns,px,py,pz,qx,qy,qz,qw\n";
  for (int i = 0; i < 5; ++i) {
    // Eight fields, the short form without velocity and biases; rows are 10 ms apart, with row i
    // on line i + 2.
    truth += std::to_string(1000000000LL + 10000000LL * i) + ",1,2,3,0,0,0,1\n";
  }
  WriteText(folder + "/groundtruth.csv", truth);
  return folder;
}

// Lines count from 1, as in the reader's errors. A number past the end, or 0, changes nothing, and
// the result ends in a newline even if the text did not.
std::string ReplaceLine(const std::string& text, int line, const std::string& with) {
  std::istringstream in(text);
  std::string out, l;
  for (int n = 1; std::getline(in, l); ++n) out += (n == line ? with : l) + "\n";
  return out;
}

// The 1-based number of the first line of `text` that contains `needle`.
int LineOf(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string l;
  for (int n = 1; std::getline(in, l); ++n) {
    if (l.find(needle) != std::string::npos) return n;
  }
  // Reports a test failure but lets the caller go on; the returned 0 matches no line, so
  // ReplaceLine then leaves the text alone.
  ADD_FAILURE() << "no line with " << needle;
  return 0;
}

// The file's first line containing `needle` replaced by `with`; returns that line's number.
int ReplaceLineWith(const std::string& path, const std::string& needle, const std::string& with) {
  const std::string text = ReadText(path);
  const int line = LineOf(text, needle);
  // One line takes the place of one line as long as `with` has no newline, so the returned number
  // is still right in the written file.
  WriteText(path, ReplaceLine(text, line, with));
  return line;
}

// Reads the undamaged folder and follows the values through the stored samples, the engine's copy,
// the frames, the calibration and the protobuf view of the same profile.
TEST(SequenceTest, ReadsOwnLayout) {
  const std::string folder = MakeOwnFolder();
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const Sequence& s = read.ValueOrDie();
  EXPECT_EQ(s.layout, SequenceLayout::kOwn);
  ASSERT_EQ(s.imu_samples.size(), 20u);
  // 1000000000 + 3 * 5000000; stored times stay integer nanoseconds.
  EXPECT_EQ(s.imu_samples[3].t_ns, 1015000000LL);
  EXPECT_EQ(s.imu_samples[3].accel, Eigen::Vector3d(1.5, -2.5, 9.75));
  // The engine's copy is in seconds and rotated into the IMU frame by (100, 40).
  ASSERT_EQ(s.imu.size(), 20u);
  EXPECT_DOUBLE_EQ(s.imu[3].timestamp, 1.015);
  // The row's (1.5, -2.5, 9.75) becomes (y, -x, z) = (-2.5, -1.5, 9.75), while imu_samples above
  // keeps the device-frame values.
  EXPECT_TRUE(s.imu[3].accel.measurement.isApprox(Eigen::Vector3d(-2.5, -1.5, 9.75), 1e-12))
      << s.imu[3].accel.measurement.transpose();
  ASSERT_EQ(s.frames.size(), 3u);
  EXPECT_EQ(s.frames[2].t_ns, 1076000000LL);
  ASSERT_EQ(s.ground_truth.size(), 5u);
  EXPECT_FALSE(s.ground_truth[0].has_velocity_and_biases);
  GrayImage image;
  ASSERT_TRUE(s.LoadFrame(1, &image).ok());
  EXPECT_EQ(image.pixels, Gradient(8, 6).pixels);
  // Three frames have indices 0 to 2, so 3 must give an error status instead of reading past the
  // vector.
  EXPECT_FALSE(s.LoadFrame(3, &image).ok());

  const CameraCalibration* camera = s.calibration.Camera(0);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->model_type, "calibu_fu_fv_u0_v0_w");
  EXPECT_EQ(camera->params, (std::vector<double>{100.5, 101.25, 3.5, 2.5, 0.875}));
  EXPECT_EQ(camera->readout_time_ns, 12345);
  Rigid imu_T_cam;
  // This pair is stored directly, so the result should match the written extrinsic apart from
  // rounding in the text and the quaternion.
  ASSERT_TRUE(s.calibration.Transformation(kFrameImu, kFrameCamera0, &imu_T_cam));
  const Rigid expected = SmallCalibration(8, 6).extrinsics[0].a_T_b;
  EXPECT_TRUE(imu_T_cam.quaternion().isApprox(expected.quaternion(), 1e-15));
  EXPECT_TRUE(imu_T_cam.translation().isApprox(expected.translation(), 1e-15));
  // Through the IMU frame: camera 0 seen from the device frame.
  Rigid device_T_cam;
  // No extrinsic holds this pair. It has to be chained as (IMU from device) inverted, times (IMU
  // from camera), and the check compares where both routes send one point.
  ASSERT_TRUE(s.calibration.Transformation(kFrameAndroid, kFrameCamera0, &device_T_cam));
  EXPECT_TRUE((device_T_cam * Eigen::Vector3d(1, 2, 3))
                  .isApprox(s.calibration.extrinsics[1].a_T_b.Inverse() *
                                (expected * Eigen::Vector3d(1, 2, 3)),
                            1e-12));

  // The same text is a valid device-profile message.
  brenvik::DeviceProfileProto profile;
  // The reader's calibration came from the same profile text; parsing it again with protobuf shows
  // that its field names and nesting fit the schema too.
  ASSERT_TRUE(DeviceProfileOf(s, &profile).ok());
  ASSERT_EQ(profile.cameras().count(0), 1u);
  EXPECT_DOUBLE_EQ(profile.cameras().at(0).distortion_fov().w(), 0.875);
  EXPECT_EQ(profile.cameras().at(0).rolling_shutter_readout_time_nanoseconds(), 12345);
  EXPECT_EQ(profile.extrinsic_calibrations_size(), 2);
  // Index 1 is the second extrinsic pushed by SmallCalibration, so the order survives the text.
  EXPECT_EQ(profile.extrinsic_calibrations(1).frame_b_id(),
            brenvik::DeviceProfileProto::ANDROID_FRAME);
}

struct BadCase {
  // Shown in the failure trace, to tell which entry of a list went wrong.
  std::string name;
  // Damages the folder; returns the expected error.
  std::function<std::string(const std::string&)> damage;
};

// Runs a list of damages against one layout. `make` is called anew for each case, so damages never
// add up and a case's error cannot come from an earlier one.
void ExpectRefused(const std::vector<BadCase>& cases, const std::function<std::string()>& make) {
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = make();
    // The damage must run before the read; it both changes the folder and yields the message,
    // since some messages hold the folder's path or a line number found during the edit.
    const std::string message = c.damage(folder);
    util::StatusOr<Sequence> read = ReadSequence(folder);
    EXPECT_FALSE(read.ok());
    // The whole text is compared, so a case also fails when the folder is refused for another
    // reason or with another line number.
    EXPECT_EQ(read.status().error_message(), message);
    std::filesystem::remove_all(folder);
  }
}

// A profile field's line replaced; the error names that line.
BadCase ProfileCase(const std::string& name, const std::string& needle, const std::string& with,
                    const std::string& what) {
  // Captured by copy, because the function runs later in ExpectRefused, when these parameters are
  // gone. The line is looked up in the file at that time, so the expected number follows changes
  // in how the profile text is laid out.
  return {name, [=](const std::string& f) {
            const int line = ReplaceLineWith(f + "/device_profile.proto", needle, with);
            return "device_profile.proto:" + std::to_string(line) + ": " + what;
          }};
}

TEST(SequenceTest, BadOwnFoldersNameFileAndLine) {
  // Edits keep the rest of a row or file valid, so that the intended check is the first to fail.
  // Among the profile numbers, 9223372036854775808 is one more than the largest int64, the
  // smallest value that must be refused as too large.
  std::vector<BadCase> cases = {
      {"no imu",
       [](const std::string& f) {
         unlink((f + "/imu.csv").c_str());
         return f + ": not a sequence folder (no imu.csv); " + kSequenceLayouts;
       }},
      {"no frames",
       [](const std::string& f) {
         std::system(("rm -r " + f + "/cam0").c_str());
         return f + ": not a sequence folder (no cam0/); " + kSequenceLayouts;
       }},
      {"short imu row",
       [](const std::string& f) {
         WriteText(f + "/imu.csv",
                   ReplaceLine(ReadText(f + "/imu.csv"), 17, "1075000000,0.1,0.2,0.3,1.5,-2.5"));
         return "imu.csv:17: expected 7 fields, got 6";
       }},
      {"not a number",
       [](const std::string& f) {
         WriteText(f + "/imu.csv",
                   ReplaceLine(ReadText(f + "/imu.csv"), 5, "1015000000,0.1,abc,0.3,1,2,3"));
         return "imu.csv:5: not a number: 'abc'";
       }},
      {"imu time repeats",
       [](const std::string& f) {
         WriteText(f + "/imu.csv",
                   ReplaceLine(ReadText(f + "/imu.csv"), 4, "1005000000,0,0,0,0,0,0"));
         return "imu.csv:4: timestamp does not increase";
       }},
      {"truth goes back",
       [](const std::string& f) {
         WriteText(f + "/groundtruth.csv",
                   ReplaceLine(ReadText(f + "/groundtruth.csv"), 3, "1000000000,1,2,3,0,0,0,1"));
         return "groundtruth.csv:3: timestamp does not increase";
       }},
      {"truth width",
       [](const std::string& f) {
         // Nine fields fall between the two accepted widths, 8 and 17, so extra fields are not
         // silently ignored.
         WriteText(f + "/groundtruth.csv",
                   ReplaceLine(ReadText(f + "/groundtruth.csv"), 2, "1000000000,1,2,3,0,0,0,1,4"));
         return "groundtruth.csv:2: expected 8 or 17 fields, got 9";
       }},
      {"frame times repeat",
       [](const std::string& f) {
         // The leading zero gives a second file name for the same number of nanoseconds; a folder
         // cannot hold two equal names, so this is how a frame time can repeat.
         std::system(("cp " + f + "/cam0/1010000000.png " + f + "/cam0/01010000000.png").c_str());
         return "cam0/1010000000.png: timestamp repeated";
       }},
      {"16-bit frame",
       [](const std::string& f) {
         // Colour type 0 is grey in PNG, so here the bit depth alone is wrong.
         WriteOtherPng(f + "/cam0/1043000000.png", 16, 0);
         return "cam0/1043000000.png: not an 8-bit grey image";
       }},
      {"colour frame",
       [](const std::string& f) {
         WriteOtherPng(f + "/cam0/1043000000.png", 8, PNG_COLOR_TYPE_RGB);
         return "cam0/1043000000.png: not an 8-bit grey image";
       }},
      {"frame size",
       [](const std::string& f) {
         // A valid 8-bit grey PNG, two pixels wider than the calibrated camera.
         EXPECT_TRUE(WriteGrayPng(f + "/cam0/1043000000.png", Gradient(10, 6)).ok());
         return "cam0/1043000000.png: 10x6, expected 8x6";
       }},
      {"not a png",
       [](const std::string& f) {
         // Five bytes, shorter than the 8-byte PNG signature.
         WriteText(f + "/cam0/1043000000.png", "hello");
         return "cam0/1043000000.png: not a PNG file";
       }},
      // Mid-sequence frames are checked before any frame is decoded.
      {"truncated frame",
       [](const std::string& f) {
         const std::string bytes = ReadText(f + "/cam0/1043000000.png");
         // The closing IEND chunk takes 12 bytes (length 4, type 4, checksum 4, no data), so
         // cutting 20 also removes the last 8 bytes of the chunk before it.
         WriteText(f + "/cam0/1043000000.png", bytes.substr(0, bytes.size() - 20));
         return "cam0/1043000000.png: truncated";
       }},
      {"frame without its end",
       [](const std::string& f) {
         const std::string bytes = ReadText(f + "/cam0/1043000000.png");
         // Exactly the IEND chunk goes. What is left ends on a chunk boundary, so the reader must
         // notice the missing end and not just an overrun.
         WriteText(f + "/cam0/1043000000.png", bytes.substr(0, bytes.size() - 12));
         return "cam0/1043000000.png: truncated";
       }},
      {"damaged frame header",
       [](const std::string& f) {
         std::string bytes = ReadText(f + "/cam0/1043000000.png");
         // The width sits big-endian at bytes 16 to 19, after the signature (8), length (4) and
         // type (4). This flip turns 8 into 65544 and leaves the checksum stale; the expected
         // message shows that the checksum is tested before the size.
         bytes[17] ^= 0x01;  // the width's low byte, under the header's checksum
         WriteText(f + "/cam0/1043000000.png", bytes);
         return "cam0/1043000000.png: damaged header chunk";
       }},
      {"unclosed profile",
       [](const std::string& f) {
         // The text stops on its second line with the brace open, and the error names that last
         // line.
         WriteText(f + "/device_profile.proto", "cameras {\n key: 0");
         return "device_profile.proto:2: message not closed";
       }},
      {"profile number",
       [](const std::string& f) {
         WriteText(f + "/device_profile.proto", "cameras {\n key: x }");
         return "device_profile.proto:2: field key is not a number: 'x'";
       }},
      {"profile without imu",
       [](const std::string& f) {
         SequenceCalibration c = SmallCalibration(8, 6);
         std::string text = DeviceProfileText(c);
         // Cuts from the imus entry up to the first extrinsic, which relies on DeviceProfileText
         // writing them in that order. An absent entry has no line, so the message carries none.
         text = text.substr(0, text.find("imus {")) + text.substr(text.find("extrinsic_calibrations"));
         WriteText(f + "/device_profile.proto", text);
         return "device_profile.proto: no imus entry (the IMU's noise sigmas)";
       }},
      ProfileCase("zero gyro noise", "gyro_noise_sigma", "gyro_noise_sigma: 0",
                  "field gyro_noise_sigma must be positive, got '0'"),
      ProfileCase("negative accel walk", "accel_bias_sigma", "accel_bias_sigma: -3e-3",
                  "field accel_bias_sigma must be positive, got '-3e-3'"),
      ProfileCase("huge width", "width:", "width: 1e300",
                  "field width is not an integer in its range: '1e300'"),
      ProfileCase("fractional height", "height:", "height: 6.5",
                  "field height is not an integer in its range: '6.5'"),
      ProfileCase("readout past int64", "rolling_shutter_readout_time_nanoseconds",
                  "rolling_shutter_readout_time_nanoseconds: 9223372036854775808",
                  "field rolling_shutter_readout_time_nanoseconds is not an integer in its "
                  "range: '9223372036854775808'"),
  };
  // Non-finite numbers in every kind of field: IMU and truth rows, profile numbers.
  for (const std::string bad : {"nan", "inf", "-inf", "1e999"}) {
    // `bad` is copied into the function, as the loop variable is gone when it runs. 1e999 is
    // written like a number but exceeds a double's range, so it has to be refused like inf, quoted
    // as it stood in the file.
    cases.push_back({"imu " + bad, [bad](const std::string& f) {
                       WriteText(f + "/imu.csv", ReplaceLine(ReadText(f + "/imu.csv"), 5,
                                                             "1015000000,0.1,0.2,0.3,1," + bad + ",3"));
                       return "imu.csv:5: not a finite number: '" + bad + "'";
                     }});
    cases.push_back({"truth " + bad, [bad](const std::string& f) {
                       WriteText(f + "/groundtruth.csv",
                                 ReplaceLine(ReadText(f + "/groundtruth.csv"), 4,
                                             "1020000000," + bad + ",2,3,0,0,0,1"));
                       return "groundtruth.csv:4: not a finite number: '" + bad + "'";
                     }});
    // The replacement is a complete one-line message with a good y, so the text still parses and
    // the error falls on x.
    cases.push_back(ProfileCase("focal length " + bad, "focal_length",
                                "focal_length { x: " + bad + " y: 101.25 }",
                                "field x is not a finite number: '" + bad + "'"));
    cases.push_back(ProfileCase("accel noise " + bad, "accel_noise_sigma",
                                "accel_noise_sigma: " + bad,
                                "field accel_noise_sigma is not a finite number: '" + bad + "'"));
  }
  ExpectRefused(cases, MakeOwnFolder);
}

// A small EuRoC/ASL folder: two 4x3 frames, three IMU rows, both sensor files, ground truth.
std::string MakeEurocFolder() {
  const std::string folder = TempFolder();
  // Parents come before children, because mkdir makes a single level at a time.
  for (const char* d : {"/mav0", "/mav0/cam0", "/mav0/cam0/data", "/mav0/imu0",
                        "/mav0/state_groundtruth_estimate0"}) {
    mkdir((folder + d).c_str(), 0755);
  }
  // T_BS is row by row over four lines: a 90 degree turn about z and the offset (0.05, -0.02,
  // 0.01). The list across lines and the trailing # remarks are there for the reader to cope with.
  WriteText(folder + "/mav0/cam0/sensor.yaml",
            "%YAML:1.0\n"
            "sensor_type: camera\n"
            "comment: test camera # not read\n"
            "T_BS:\n"
            "  cols: 4\n"
            "  rows: 4\n"
            "  data: [0.0, -1.0, 0.0, 0.05,\n"
            "         1.0, 0.0, 0.0, -0.02,\n"
            "         0.0, 0.0, 1.0, 0.01,\n"
            "         0.0, 0.0, 0.0, 1.0]\n"
            "rate_hz: 20\n"
            "resolution: [4, 3]\n"
            "camera_model: pinhole\n"
            "intrinsics: [458.654, 457.296, 367.215, 248.375] #fu, fv, cu, cv\n"
            "distortion_model: radial-tangential\n"
            "distortion_coefficients: [-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05]\n");
  // The identity T_BS makes the IMU the body frame, so the camera's T_BS is also the camera pose
  // in the IMU frame.
  WriteText(folder + "/mav0/imu0/sensor.yaml",
            "T_BS:\n"
            "  cols: 4\n"
            "  rows: 4\n"
            "  data: [1.0, 0.0, 0.0, 0.0,\n"
            "         0.0, 1.0, 0.0, 0.0,\n"
            "         0.0, 0.0, 1.0, 0.0,\n"
            "         0.0, 0.0, 0.0, 1.0]\n"
            "rate_hz: 200\n"
            "gyroscope_noise_density: 1.6968e-04\n"
            "gyroscope_random_walk: 1.9393e-05\n"
            "accelerometer_noise_density: 2.0000e-3\n"
            "accelerometer_random_walk: 3.0000e-3\n");
  WriteText(folder + "/mav0/imu0/data.csv",
            "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
            "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n"
            "1403636579758555392,-0.099134701513277898,0.14730578886832138,0.02722713633111154,"
            "8.1476917083333333,-0.37592158333333331,-2.4026292499999999\n"
            "1403636579763555584,-0.099134701513277898,0.14032447186034408,0.029321531433504733,"
            "8.033280791666666,-0.40861041666666664,-2.4026292499999999\n"
            "1403636579768555520,-0.098436569812480182,0.12775810124598494,0.037699111843077518,"
            "7.8861810416666662,-0.42495483333333334,-2.4353180833333332\n");
  // The second frame is 44999936 ns after the last IMU sample. That is allowed because it is less
  // than the frame interval of 49999872 ns; moving a time here can get the folder refused.
  WriteText(folder + "/mav0/cam0/data.csv",
            "#timestamp [ns],filename\n"
            "1403636579763555584,1403636579763555584.png\n"
            "1403636579813555456,1403636579813555456.png\n");
  for (const char* name : {"1403636579763555584.png", "1403636579813555456.png"}) {
    EXPECT_TRUE(WriteGrayPng(folder + "/mav0/cam0/data/" + name, Gradient(4, 3)).ok());
  }
  const double c = std::sqrt(0.5);
  char row[512];
  // Seventeen fields: time, position, quaternion with w first, velocity, gyro bias and
  // accelerometer bias. %.17g writes enough digits for the square root to read back as the same
  // double.
  std::snprintf(row, sizeof(row),
                "1403636579758555392,4.688319,-1.786938,0.783338,%.17g,0,0,%.17g,"
                "-0.027876,0.033207,0.800006,-0.003172,0.021267,0.078502,-0.025266,0.136696,"
                "0.075593\n",
                c, c);
  WriteText(folder + "/mav0/state_groundtruth_estimate0/data.csv",
            std::string("#timestamp, p_RS_R_x [m], ...\n") + row);
  return folder;
}

// Reads the undamaged EuRoC folder and checks the conversions into the common form: camera model,
// noise names, quaternion order and the profile text made for it.
TEST(SequenceTest, ReadsEurocLayout) {
  const std::string folder = MakeEurocFolder();
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const Sequence& s = read.ValueOrDie();
  EXPECT_EQ(s.layout, SequenceLayout::kEuroc);
  ASSERT_EQ(s.imu_samples.size(), 3u);
  EXPECT_EQ(s.imu_samples[1].t_ns, 1403636579763555584LL);
  // Exact comparison works because the file's decimal and this literal are the same digits and
  // round to the same double.
  EXPECT_EQ(s.imu_samples[1].gyro.y(), 0.14032447186034408);
  EXPECT_EQ(s.imu_samples[2].accel.x(), 7.8861810416666662);
  // The IMU frame is the device frame: the engine's copy is unrotated.
  EXPECT_EQ(s.imu[2].accel.measurement, s.imu_samples[2].accel);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[1].t_ns, 1403636579813555456LL);
  GrayImage image;
  ASSERT_TRUE(s.LoadFrame(0, &image).ok());
  EXPECT_EQ(image.width, 4);

  const CameraCalibration* camera = s.calibration.Camera(0);
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->model_type, "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3");
  // The file gives four coefficients, k1, k2, p1 and p2; the model has a fifth, k3, which the
  // reader must fill with 0.
  EXPECT_EQ(camera->params, (std::vector<double>{458.654, 457.296, 367.215, 248.375, -0.28340811,
                                                 0.07395907, 0.00019359, 1.76187114e-05, 0.0}));
  EXPECT_EQ(camera->width, 4);
  EXPECT_EQ(camera->height, 3);
  EXPECT_EQ(camera->frame_rate_hz, 20);
  // Densities become the noise sigmas and random walks the bias sigmas, taken over without scaling
  // by the sample rate.
  EXPECT_EQ(s.calibration.imu.gyro_noise_sigma, 1.6968e-04);
  EXPECT_EQ(s.calibration.imu.gyro_bias_sigma, 1.9393e-05);
  EXPECT_EQ(s.calibration.imu.accel_noise_sigma, 2.0e-3);
  EXPECT_EQ(s.calibration.imu.accel_bias_sigma, 3.0e-3);
  EXPECT_EQ(s.calibration.imu.rate_hz, 200);
  Rigid imu_T_cam;
  ASSERT_TRUE(s.calibration.Transformation(kFrameImu, kFrameCamera0, &imu_T_cam));
  // The rotation sends x to (0, 1, 0); adding the offset gives (0.05, 1 - 0.02, 0.01). A
  // transposed matrix would give -1.02 in y.
  EXPECT_TRUE((imu_T_cam * Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(0.05, 0.98, 0.01)));
  EXPECT_TRUE(imu_T_cam.translation().isApprox(Eigen::Vector3d(0.05, -0.02, 0.01)));

  ASSERT_EQ(s.ground_truth.size(), 1u);
  const GroundTruthState& g = s.ground_truth[0];
  // The row has the full 17 fields, unlike the own folder's 8.
  EXPECT_TRUE(g.has_velocity_and_biases);
  EXPECT_EQ(g.G_p_I, Eigen::Vector3d(4.688319, -1.786938, 0.783338));
  EXPECT_EQ(g.G_v_I, Eigen::Vector3d(-0.027876, 0.033207, 0.800006));
  EXPECT_EQ(g.b_g, Eigen::Vector3d(-0.003172, 0.021267, 0.078502));
  EXPECT_EQ(g.b_a, Eigen::Vector3d(-0.025266, 0.136696, 0.075593));
  // A 90 degree yaw of the body in the world: JPL I_q_G = (0, 0, sin 45, cos 45), which turns
  // world x into body -y.
  EXPECT_TRUE(g.I_q_G.isApprox(Eigen::Vector4d(0, 0, std::sqrt(0.5), std::sqrt(0.5)), 1e-15));
  EXPECT_TRUE((geometry_toolbox::QuaternionToRotationMatrix(g.I_q_G) * Eigen::Vector3d::UnitX())
                  .isApprox(-Eigen::Vector3d::UnitY()));
  // A session's profile is written for it, and parses as the message.
  brenvik::DeviceProfileProto profile;
  ASSERT_TRUE(DeviceProfileOf(s, &profile).ok());
  // An exact match after passing from YAML through the written profile text, so no digits were
  // lost on the way.
  EXPECT_EQ(profile.cameras().at(0).distortion_opencv().k1(), -0.28340811);
}

// A sensor file's line replaced; the error names that line.
BadCase YamlCase(const std::string& name, const std::string& file, const std::string& needle,
                 const std::string& with, const std::string& what) {
  // `file` is relative to the sequence folder and serves twice, to find the file to edit and to
  // begin the expected message.
  return {name, [=](const std::string& f) {
            const int line = ReplaceLineWith(f + "/" + file, needle, with);
            return file + ":" + std::to_string(line) + ": " + what;
          }};
}

TEST(SequenceTest, BadEurocFoldersNameFileAndLine) {
  const std::string cam = "mav0/cam0/sensor.yaml", imu = "mav0/imu0/sensor.yaml";
  // The range messages print the parsed double with 17 digits, so 1e300 appears as
  // 1.0000000000000001e+300 and -3.0e-3 as -0.0030000000000000001, unlike the own profile's
  // errors, which quote the text.
  std::vector<BadCase> cases = {
      {"no imu",
       [](const std::string& f) {
         // With the rest of mav0/ in place the folder still counts as EuRoC, so the error names
         // the file and not the expected layouts.
         unlink((f + "/mav0/imu0/data.csv").c_str());
         return "mav0/imu0/data.csv: cannot open";
       }},
      {"missing png",
       [](const std::string& f) {
         WriteText(f + "/mav0/cam0/data.csv",
                   ReadText(f + "/mav0/cam0/data.csv") + "1403636579863555456,gone.png\n");
         return "mav0/cam0/data.csv:4: missing frame mav0/cam0/data/gone.png";
       }},
      YamlCase("short yaml list", cam, "resolution", "resolution: [4]",
               "resolution: expected 2 numbers, got 1"),
      {"frame size",
       [](const std::string& f) {
         EXPECT_TRUE(
             WriteGrayPng(f + "/mav0/cam0/data/1403636579813555456.png", Gradient(5, 3)).ok());
         return "mav0/cam0/data/1403636579813555456.png: 5x3, expected 4x3";
       }},
      {"truncated frame",
       [](const std::string& f) {
         const std::string path = f + "/mav0/cam0/data/1403636579813555456.png";
         const std::string bytes = ReadText(path);
         // Half the file keeps the signature and header whole, so the frame gets past those checks
         // and fails on its length.
         WriteText(path, bytes.substr(0, bytes.size() / 2));
         return "mav0/cam0/data/1403636579813555456.png: truncated";
       }},
      // Ranges are checked before the numbers become integers.
      YamlCase("huge resolution", cam, "resolution", "resolution: [1e300, 3]",
               "resolution: not an integer from 1 to 2147483647: 1.0000000000000001e+300"),
      YamlCase("zero resolution", cam, "resolution", "resolution: [4, 0]",
               "resolution: not an integer from 1 to 2147483647: 0"),
      YamlCase("huge rate", imu, "rate_hz", "rate_hz: 1e20",
               "rate_hz: not a positive number up to 2147483647: 1e+20"),
      YamlCase("zero gyro noise", imu, "gyroscope_noise_density", "gyroscope_noise_density: 0",
               "gyroscope_noise_density: not a positive number: 0"),
      YamlCase("negative accel walk", imu, "accelerometer_random_walk",
               "accelerometer_random_walk: -3.0e-3",
               "accelerometer_random_walk: not a positive number: -0.0030000000000000001"),
  };
  // These are refused as not finite before the range checks, so the resolution error is not the
  // one about integers, and the message quotes the text from the file.
  for (const std::string bad : {"nan", "inf", "-inf"}) {
    cases.push_back(YamlCase("resolution " + bad, cam, "resolution",
                             "resolution: [" + bad + ", 3]",
                             "resolution: not a finite number: '" + bad + "'"));
    cases.push_back(YamlCase("walk " + bad, imu, "gyroscope_random_walk",
                             "gyroscope_random_walk: " + bad,
                             "gyroscope_random_walk: not a finite number: '" + bad + "'"));
    cases.push_back({"imu row " + bad, [bad](const std::string& f) {
                       const std::string path = f + "/mav0/imu0/data.csv";
                       WriteText(path, ReplaceLine(ReadText(path), 3,
                                                   "1403636579763555584,0.1," + bad + ",0,8,0,0"));
                       return "mav0/imu0/data.csv:3: not a finite number: '" + bad + "'";
                     }});
  }
  ExpectRefused(cases, MakeEurocFolder);
}

}  // namespace
}  // namespace replay
