// Synthetic Nemotron vision-language projector files ("{id}-mmproj.gguf"): the image
// tower, pixel shuffle norm and squared-ReLU projector under the tensor names and shapes
// such files carry, random weights from a fixed seed. Sizes come from the tower's own
// Dims record (tests pass reduced ones; the default is the real model's size).
//
//   testsupport::NemotronVlRecipe r = testsupport::NemotronVlRecipe::reduced();
//   testsupport::generateNemotronVl(r).write(dir.file("m-mmproj.gguf"));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/nemotron/vl.h"
#include "gguf.h"
#include "support/model_gen.h"

namespace testsupport {

struct NemotronVlRecipe {
  engine::nemotron_vl::Dims dims;
  std::string projector_type = "nemotron_v2_vl";
  gguf::GgmlType wtype = gguf::GgmlType::F32;  // block linears and projector matrices
  std::uint64_t seed = 9091;

  // Image 64, patch 16, width 64, 4 heads, 2 blocks, 4 class tokens, MLP 128,
  // projector hidden 128, output rows of 96.
  static NemotronVlRecipe reduced();
};

// One tensor of the file: name, shape (first dimension fastest) and value count.
struct VlTensorShape {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint64_t count;
};
// Every tensor of a tower of these sizes, in the loader's order.
std::vector<VlTensorShape> nemotronVlTensors(const engine::nemotron_vl::Dims& d);

GenModel generateNemotronVl(const NemotronVlRecipe& r);

// A tower file of these sizes whose tensors are zero Q4_0 blocks left as holes: small on
// disk, the full value counts after load. False when the file cannot be written.
bool writeNemotronVlSparse(const std::string& path, const engine::nemotron_vl::Dims& d = {});

}  // namespace testsupport
