#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_CONFIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_CONFIG_H_

// visual_inertial_wls::MappingConfig: the whole configuration of the online mapping, built from
// the flags, with its text form.
//
//   MappingConfig config = loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
//   config.data_manager_config.execute_in_thread = !run_synchronously;
//   LOG(INFO) << "Mapping Config: \n" << config;
//
// CreateMappingConfigFromFlags gives the flags' record, with online mapping off; the session
// uses CreateViwlsConfigForMappingMode, which switches it on. The merge settings are built from
// the flags' record and keep its Levenberg-Marquardt solver.

#include <cstdint>
#include <ostream>
#include <string>

#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

namespace visual_inertial_wls {

struct DataManagerConfig {
  bool visualization_enabled = false;
  // Run the per-frame step and the map publication on threads of their own.
  bool execute_in_thread = true;
  bool enable_online_calibration = false;
  bool log_maps_for_visualization = false;
  bool save_map_with_uuid_as_filename = false;
  uint64_t fisheye_buffer_size = 7;
  std::string save_map_filename;
  std::string evaluation_log_directory;
  // Above this resident size (kB) online mapping stops.
  int32_t max_memory_kb = 1048576;
};

struct MapLifeCycleConfig {
  bool save_map_for_structure_relocalization = false;
  bool enable_multi_map_merging = true;
  bool enable_time_base_map_split = true;
};

struct MappingConfig {
  ViwlsConfig viwls_config;
  DataManagerConfig data_manager_config;
  MapLifeCycleConfig map_life_cycle_config;
  MultiMapManagerConfig multi_map_manager_config;
  loop_closure::LoopDetectorInitOptions loop_detector_options;
};

MappingConfig CreateMappingConfigFromFlags();

std::ostream& operator<<(std::ostream& out, const OnlineMappingConfig& config);
std::ostream& operator<<(std::ostream& out, const MapFormulationConfig& config);
std::ostream& operator<<(std::ostream& out, const ViwlsConfig& config);
std::ostream& operator<<(std::ostream& out, const DataManagerConfig& config);
std::ostream& operator<<(std::ostream& out, const MapLifeCycleConfig& config);
std::ostream& operator<<(std::ostream& out, const MultiMapManagerConfig& config);
std::ostream& operator<<(std::ostream& out, const MappingConfig& config);

}  // namespace visual_inertial_wls

namespace loop_detector_tbb {

// The session's mapping configuration: the flags' record with online mapping on, inverse-depth
// landmarks, the given visualisation, map loading and lite switches (lite in both places it is
// kept), the problem built incrementally exactly when the online switch says so, and, with
// keypoint pruning, 8 direct matches to verify a loop closure.
visual_inertial_wls::MappingConfig CreateViwlsConfigForMappingMode(bool visualization_enabled,
                                                                   bool load_online_map_in_vio,
                                                                   bool enable_lite_com);

}  // namespace loop_detector_tbb

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_CONFIG_H_
