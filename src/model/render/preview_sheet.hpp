// The picture `preview` writes: each model's views as a block (one view,
// or a turntable of 4 × 2), the blocks side by side, each with its label
// (file name, triangle count, view) underneath, and each view's own label
// (a turntable's angle) in its top left corner.
#pragma once

#include "layers.hpp"

#include "model/gltf/image_codec.hpp"

#include <string>
#include <vector>

namespace zivodozu::model {

struct SheetBlock {
  std::vector<DecodedImage> views;  // RGB, all of one size
  std::vector<std::string> label;   // lines; UTF-8, drawn in ASCII
  std::vector<std::string> view_labels;  // one per view, or none
};

struct SheetLayout {
  int columns = 1, rows = 1;  // views per block
  bool labels = false;
};

// The blocks laid out on a white sheet, RGB.
DecodedImage compose_sheet(const std::vector<SheetBlock>& blocks, const SheetLayout& layout);

// The text in the label font's characters (printable ASCII): each other
// character becomes "?".
std::string label_text(const std::string& utf8);

}  // namespace zivodozu::model
