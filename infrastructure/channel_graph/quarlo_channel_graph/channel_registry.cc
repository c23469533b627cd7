/*
 * Keeps the record of which node uses which channel, and empties the lists that publishers deliver
 * through.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/channel_registry.h"

namespace quarlo_channel_graph {

void ChannelRegistry::AddSubscribedChannel(const std::string& node_name,
                                           const std::string& channel) {
  node_channels_[node_name].subscribed_channels.insert(channel);
}

void ChannelRegistry::AddPublishedChannel(const std::string& node_name,
                                          const std::string& channel) {
  node_channels_[node_name].published_channels.insert(channel);
}

void ChannelRegistry::DisconnectAll() {
  // The lists are emptied but stay in the map, so existing publishers would still reach
  // subscribers added later.
  for (auto& entry : subscriber_lists_) entry.second->Clear();
}

}  // namespace quarlo_channel_graph
