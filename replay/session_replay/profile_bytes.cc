/*
 * Converts a device profile from protobuf text format to its serialized bytes, with the schema
 * read at run time instead of compiled in. DeviceProfileBytes imports the .proto, finds the
 * message type, parses the text into a dynamic message and serializes it; the two collectors keep
 * the error to report if the import or the parse fails.
 */
#include "replay/session_replay/profile_bytes.h"

#include <memory>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

namespace replay {
namespace {

namespace pb = google::protobuf;

constexpr char kSchema[] = "base/device_profile_proto/proto/device_profile.proto";
constexpr char kMessage[] = "brenvik.DeviceProfileProto";

class SchemaErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column,
                const std::string& message) override {
    // Only the first error is kept. Protobuf counts lines from 0, so 1 is added to match what an
    // editor shows.
    if (first_.empty()) first_ = file + ":" + std::to_string(line + 1) + ": " + message;
  }
  const std::string& first() const { return first_; }

 private:
  std::string first_;
};

class TextErrors : public pb::io::ErrorCollector {
 public:
  explicit TextErrors(const std::string& source) : source_(source) {}
  void AddError(int line, pb::io::ColumnNumber column, const std::string& message) override {
    if (first_.empty()) first_ = source_ + ":" + std::to_string(line + 1) + ": " + message;
  }
  const std::string& first() const { return first_; }

 private:
  std::string source_;
  std::string first_;
};

}  // namespace

util::Status DeviceProfileBytes(const std::string& text, const std::string& source,
                                const std::string& schema_root, std::string* bytes) {
  pb::compiler::DiskSourceTree tree;
  // The empty prefix maps to schema_root, so kSchema and whatever it imports are looked up below
  // that folder.
  tree.MapPath("", schema_root);
  SchemaErrors schema_errors;
  pb::compiler::Importer importer(&tree, &schema_errors);
  if (importer.Import(kSchema) == nullptr) {
    return util::FailedPreconditionError(
        schema_errors.first().empty() ? std::string(kSchema) + ": cannot read under " + schema_root
                                      : schema_errors.first());
  }
  const pb::Descriptor* descriptor = importer.pool()->FindMessageTypeByName(kMessage);
  if (descriptor == nullptr) {
    return util::FailedPreconditionError(std::string(kSchema) + ": no " + kMessage);
  }
  // Declared before the message because a dynamic message depends on its factory, and the factory
  // on the importer's pool: locals are destroyed in reverse order.
  pb::DynamicMessageFactory factory(importer.pool());
  std::unique_ptr<pb::Message> message(factory.GetPrototype(descriptor)->New());
  pb::TextFormat::Parser parser;
  TextErrors text_errors(source);
  parser.RecordErrorsTo(&text_errors);
  if (!parser.ParseFromString(text, message.get())) {
    return util::FailedPreconditionError(text_errors.first().empty() ? source + ": invalid"
                                                                     : text_errors.first());
  }
  // Serialized into a local first, so *bytes changes only on success.
  std::string out;
  if (!message->SerializeToString(&out)) {
    return util::FailedPreconditionError(source + ": cannot serialize");
  }
  *bytes = std::move(out);
  return util::OkStatus();
}

}  // namespace replay
