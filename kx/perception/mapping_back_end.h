#ifndef KX_PERCEPTION_MAPPING_BACK_END_H_
#define KX_PERCEPTION_MAPPING_BACK_END_H_

// What the motion-tracking context adds in its mapping mode: the mapping front end with its data
// manager, loop detection and the loop-closure file provider they share, all wired into the
// context's graph.
//
//   std::unique_ptr<MappingBackEnd> back_end = BuildMappingBackEnd(
//       {provider, dataset_id, camera_ids, /*execute_in_thread=*/true, &graph, &performance});
//
// The context owns the result and destroys it after the graph has stopped delivering and before
// the odometry.

#include <functional>
#include <memory>
#include <vector>

#include "base/engine_data/image2.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "infrastructure/performance_manager/performance_manager.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"

namespace kx {
namespace perception {

class MappingBackEnd {
 public:
  virtual ~MappingBackEnd() = default;
};

struct MappingBackEndInputs {
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider;
  engine_data::DatasetId dataset_id;
  std::vector<int> camera_ids;
  // Mapping work on its own threads ("quarlo_com_proc", "quarlo_com_pub") rather than on the
  // scheduler's workers.
  bool execute_in_thread = true;
  named_channel_graph::NamedChannelGraph* graph = nullptr;
  performance_manager::PerformanceManager* performance_manager = nullptr;
};

using MappingBackEndBuilder =
    std::function<std::unique_ptr<MappingBackEnd>(const MappingBackEndInputs&)>;

// The system's mapping and loop detection. Null while this build has neither: the context then
// runs odometry, plane detection and statistics only.
std::unique_ptr<MappingBackEnd> BuildMappingBackEnd(const MappingBackEndInputs& inputs);

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_MAPPING_BACK_END_H_
