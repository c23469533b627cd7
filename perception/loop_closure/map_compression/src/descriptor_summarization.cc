/*
 * Defines the command-line flags for reducing the descriptors stored per landmark: the method, how
 * many or what fraction to keep, and the distance and bandwidth settings of the clustering.
 */
#include "base/commandlineflags/commandlineflags.h"

// Registered for descriptor summarisation; nothing reads them yet.
DEFINE_string(descriptor_summarization_method, "all",
              "Selects descriptor summarization method for map compression. Options are 'random', "
              "'kmeans', 'kmedoids', 'medoids-shift', 'all'");
DEFINE_int32(num_sampled_descriptors, 0,
             "The fixed number of descriptors to store per landmark. -1 allows to determine the "
             "number independently per landmark based on cluster silhouette analysis.");
// A fraction of each landmark's own count: 1.0 covers all of them, 0.25 would be 2 out of 8.
DEFINE_double(fraction_sampled_descriptors, 1.0,
              "The fraction of descriptors to sampled for each landmark during compression.");
DEFINE_double(max_descriptor_cluster_distance, 0.5,
              "Maximum avg. distance of sampled descriptors to the original descriptors for a "
              "landmark.");
DEFINE_double(kernel_bandwidth, 0.5, "Bandwidth of the kernel used in mean- or medoid-shift.");
