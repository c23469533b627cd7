// Trains the built-in relocalisation encoders and writes their three files.
//
//   loop_closure_encoder_trainer <output folder> <seed> [file of 64-byte descriptors]
//
// Without a descriptor file the training set is generated from the seed.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "perception/loop_closure/encoder_trainer/include/encoder_trainer/encoder_trainer.h"

int main(int argc, char** argv) {
  using namespace loop_closure::encoder_trainer;  // NOLINT(build/namespaces)
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <output folder> <seed> [descriptor file]\n", argv[0]);
    return 2;
  }
  const std::string output = argv[1];
  char* end = nullptr;
  const long long seed = std::strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || seed < 0) {
    std::fprintf(stderr, "seed must be a non-negative integer: %s\n", argv[2]);
    return 2;
  }
  DescriptorSet training;
  if (argc == 4) {
    if (!ReadDescriptorFile(argv[3], &training)) {
      std::fprintf(stderr, "cannot read whole 64-byte descriptors from %s\n", argv[3]);
      return 1;
    }
  } else {
    training = GenerateDescriptors(static_cast<uint64_t>(seed), 32768, GeneratorOptions());
  }
  const TrainerOptions options;
  if (training.size() < options.num_words) {
    std::fprintf(stderr, "%d descriptors cannot train %d words\n", training.size(),
                 options.num_words);
    return 1;
  }
  const Encoders encoders = TrainEncoders(training, seed, options);
  if (!WriteEncoderFiles(encoders, output)) {
    std::fprintf(stderr, "cannot write the encoder files into %s\n", output.c_str());
    return 1;
  }
  return 0;
}
