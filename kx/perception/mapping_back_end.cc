#include "kx/perception/mapping_back_end.h"

#include <utility>

#include "kx/perception/embedded_file.h"
#include "kx/perception/loop_closure_file_reader_embedded.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/loop_detector_tbb.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_mapping_tbb/connect_data_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_config.h"

namespace kx {
namespace perception {
namespace {

// The built-in encoders: projection matrix, quantizer, product quantizer.
constexpr size_t kEmbeddedEncoderCount = 3;

// Members go in reverse order: the data manager, then loop detection, then the file provider
// both read.
class SystemMappingBackEnd : public MappingBackEnd {
 public:
  const visual_inertial_wls::DataManager* data_manager() const override {
    return mapping_data_manager.get();
  }

  std::unique_ptr<loop_closure::LoopClosureFileProvider> file_provider;
  std::unique_ptr<loop_detector_tbb::LoopDetectorGraph> loop_detector;
  std::unique_ptr<visual_inertial_wls::DataManager> mapping_data_manager;
};

}  // namespace

std::unique_ptr<MappingBackEnd> BuildMappingBackEnd(const MappingBackEndInputs& inputs) {
  CHECK(inputs.graph != nullptr);
  auto back_end = std::make_unique<SystemMappingBackEnd>();
  visual_inertial_wls::MappingConfig config =
      loop_detector_tbb::CreateViwlsConfigForMappingMode(/*visualization_enabled=*/false,
                                                         /*load_online_map_in_vio=*/true,
                                                         /*enable_lite_com=*/false);
  config.data_manager_config.execute_in_thread = inputs.execute_in_thread;
  back_end->file_provider = std::make_unique<loop_closure::LoopClosureFileProvider>(
      config.loop_detector_options,
      std::make_unique<LoopClosureFileReaderEmbedded>(GetEmbeddedLoopClosureFiles(),
                                                      kEmbeddedEncoderCount));
  back_end->mapping_data_manager = std::make_unique<visual_inertial_wls::DataManager>(
      config, inputs.calibration_provider, back_end->file_provider.get(), inputs.camera_ids,
      inputs.dataset_id);
  visual_inertial_mapping_tbb::ConnectDataManager(back_end->mapping_data_manager.get(), inputs.graph,
                                                  inputs.performance_manager);
  back_end->loop_detector = std::make_unique<loop_detector_tbb::LoopDetectorGraph>();
  back_end->loop_detector->Init(inputs.calibration_provider, back_end->file_provider.get(),
                                /*fill_map_gl_data=*/false, inputs.graph);
  back_end->loop_detector->SubscribeToMapUpdates(inputs.graph);
  return back_end;
}

}  // namespace perception
}  // namespace kx
