#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/commandlineflags/commandlineflags.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/loop_closure/localization_backend/src/backend_test_util.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"
#include "testing/revisit_records.h"
#include "testing/revisit_world.h"

DECLARE_bool(VIWLS_deterministic_map_split);
DECLARE_uint64(VIWLS_min_keyframes_for_map_split);
DECLARE_uint64(VIWLS_min_landmarks_for_map_split);

namespace visual_inertial_wls {

class DataManagerTestPeer {
 public:
  static void SetProcessStatusPath(DataManager* manager, const std::string& path) {
    manager->process_status_path_ = path;
  }
  static void ReplaceDriver(DataManager* manager, std::shared_ptr<VisualInertialWLS> driver) {
    manager->viwls_ = std::move(driver);
  }
};

namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;

constexpr int kInfo = 4;
constexpr int kWarning = 5;

const testing::RevisitWorld& World() {
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  return *world;
}

std::unique_ptr<loop_closure::LoopClosureFileProvider> LoopClosureFiles() {
  const loop_closure::encoder_trainer::Encoders& encoders = World().encoders();
  const loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kFromFlags);
  return localization::testing_util::MakeProvider(
      options, {encoders.projection_matrix, encoders.quantizer, encoders.product_quantizer});
}

// The revisit world's camera: 800 x 600, f = 500, camera = device.
std::shared_ptr<calibration_provider::CalibrationProvider> Provider() {
  brenvik::QuarloCalibrationConfig<double> config;
  config.id_to_camera[0] = std::make_unique<camera_models::PinholeModel<double>>(
      800, 600, Eigen::Vector4d(500, 500, 400, 300));
  config.id_to_imu[100] = imu_toolbox::LinearImuModel();
  config.a_T_b_map[100][0] = Pose();
  return std::make_shared<calibration_provider::CalibrationProvider>("", config);
}

// A process status file holding one resident size.
std::string StatusFile(int32_t vm_rss_kb) {
  const std::string path =
      testing::TempDir() + "/status_" + std::to_string(vm_rss_kb) + "_" + std::to_string(getpid());
  std::ofstream(path) << "Name:\tmapping\nVmPeak:\t 9 kB\nVmRSS:\t " << vm_rss_kb << " kB\n";
  return path;
}

// Every output of the data manager, in the order it was produced.
struct Output {
  std::string channel;
  std::shared_ptr<const engine_data::ViwlsData> viwls_data;
  engine_data::SparseMappingState sparse_mapping_state;
  std::shared_ptr<const localization::MapLoadingInformation> map_update;
  engine_data::ViwlsStatus viwls_status;
};

struct Rig {
  MappingConfig config = loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  std::shared_ptr<calibration_provider::CalibrationProvider> calibration = Provider();
  std::unique_ptr<loop_closure::LoopClosureFileProvider> files = LoopClosureFiles();
  std::unique_ptr<DataManager> manager;
  std::vector<Output> outputs;
  int num_signals = 0;

  explicit Rig(const std::function<void(MappingConfig*)>& configure = nullptr,
               int32_t vm_rss_kb = 1000) {
    if (configure) configure(&config);
    manager = std::make_unique<DataManager>(config, calibration, files.get(), std::vector<int32_t>{0},
                                            engine_data::DatasetId(World().DatasetId(0)));
    DataManagerTestPeer::SetProcessStatusPath(manager.get(), StatusFile(vm_rss_kb));
    manager->set_viwls_data_publisher([this](const std::shared_ptr<const engine_data::ViwlsData>& d) {
      outputs.push_back({"VIWLS_DATA", d, {}, nullptr, {}});
    });
    manager->set_sparse_mapping_status_publisher([this](const engine_data::SparseMappingState& s) {
      outputs.push_back({"SPARSE_MAPPING_STATUS", nullptr, s, nullptr, {}});
    });
    manager->set_publish_maps_callback([this]() {
      ++num_signals;
      outputs.push_back({"PUBLISH_MAPS_SIGNAL", nullptr, {}, nullptr, {}});
    });
    manager->set_map_update_publisher(
        [this](const std::shared_ptr<const localization::MapLoadingInformation>& m) {
          outputs.push_back({"VIWLS_MAP_UPDATE", nullptr, {}, m, {}});
        });
    manager->set_viwls_status_publisher([this](const engine_data::ViwlsStatus& s) {
      outputs.push_back({"VIWLS_STATUS", nullptr, {}, nullptr, s});
    });
  }

  void Feed(const std::vector<testing::RevisitRecord>& records, size_t begin, size_t end) {
    for (size_t r = begin; r < end && r < records.size(); ++r) {
      manager->ProcessData(records[r].status, records[r].features);
    }
  }

  size_t NumKeyframes() const {
    engine_data::ViwlsStatus status;
    manager->viwls()->FillViwlsStatus(&status);
    return status.number_of_keyframes;
  }
};

int Count(android_stand_in::ScopedLogCapture* capture, int priority, const std::string& needle) {
  int n = 0;
  for (const auto& e : capture->Entries()) {
    if (e.priority == priority && e.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST(DataManagerTest, ProbeOneLap) {
  testing::RevisitRecordOptions options;
  const std::vector<testing::RevisitRecord> records = testing::MakeRevisitRecords(World(), options);
  Rig rig;
  rig.Feed(records, 0, records.size());
  printf("records %zu keyframes %zu signals %d outputs %zu maps %zu\n", records.size(), rig.NumKeyframes(),
         rig.num_signals, rig.outputs.size(), rig.manager->multi_map_manager()->GetNumberOfTarnels());
}

}  // namespace
}  // namespace visual_inertial_wls
