/*
 * Parses the profile text a sequence carries into the protobuf message and turns a parse failure
 * into a status with file and line.
 */
#include "testing/sequence/sequence_profile.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

namespace replay {
namespace {

class CollectErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column,
                const std::string& message) override {
    if (first_.empty()) {
      first_ = "device_profile.proto:" + std::to_string(line + 1) + ": " + message;
    }
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

}  // namespace

util::Status DeviceProfileOf(const Sequence& sequence, brenvik::DeviceProfileProto* profile) {
  google::protobuf::TextFormat::Parser parser;
  CollectErrors errors;
  parser.RecordErrorsTo(&errors);
  brenvik::DeviceProfileProto result;
  // Parsing fills a local message, so a failure leaves *profile as it was.
  if (!parser.ParseFromString(sequence.profile_text, &result)) {
    return util::FailedPreconditionError(errors.first().empty() ? "device_profile.proto: invalid"
                                                                : errors.first());
  }
  *profile = std::move(result);
  return util::OkStatus();
}

}  // namespace replay
