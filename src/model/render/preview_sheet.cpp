// Sheet layout and label lettering. The letters come from stb's tiny
// public-domain vector font (ASCII only), drawn as filled rectangles.
#include "model/render/preview_sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <stb/stb_easy_font.h>

namespace zivodozu::model {
namespace {

// Label lines sit this many font units apart; compose_sheet multiplies it by the sheet's scale, so
// at scale 4 a line takes 48 pixels.
constexpr int FONT_LINE = 12;  // font units from one line to the next
constexpr unsigned char INK = 40;
constexpr unsigned char RULE = 200;  // the line between blocks

// Draws into an RGB image (3 bytes per pixel) that it holds by reference. fill clips its rectangle
// to the image, but paste copies whole rows unclipped, so a pasted view must lie wholly inside the
// image.
struct Canvas {
  DecodedImage& image;
  // Fills the half-open rectangle [x0, x1) × [y0, y1) after clipping it to the image. An empty or
  // inverted rectangle writes nothing, because of the row loop and max(0, x1 - x0).
  void fill(int x0, int y0, int x1, int y1, unsigned char value) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, image.size.width), y1 = std::min(y1, image.size.height);
    for (int y = y0; y < y1; ++y)
      std::fill_n(image.pixels.get() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.size.width) +
                                        static_cast<std::size_t>(x0)) * 3,
                  static_cast<std::size_t>(std::max(0, x1 - x0)) * 3, value);
  }
  void paste(const DecodedImage& view, int left, int top) {
    for (int y = 0; y < view.size.height; ++y)
      std::memcpy(image.pixels.get() + (static_cast<std::size_t>(top + y) * static_cast<std::size_t>(image.size.width) +
                                        static_cast<std::size_t>(left)) * 3,
                  view.pixels.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(view.size.width) * 3,
                  static_cast<std::size_t>(view.size.width) * 3);
  }
};

// stb_easy_font_width takes a non-const char pointer, so it is given a copy of the text.
int text_width(const std::string& text) {
  std::string copy = text;
  return stb_easy_font_width(copy.data());
}

// The line with its middle replaced by ".." when it is wider than `width`
// font units (the start and the extension of a file name stay readable).
std::string fitted(const std::string& text, int width) {
  // Tries ever shorter cuts, from keep = size - 1 down to 2. The first half, rounded up, comes
  // from the start and the rest from the end. For "model_final.glb" (15 characters) with keep 14,
  // that gives "model_f" + ".." + "nal.glb". When no cut fits, only ".." remains.
  if (text_width(text) <= width) return text;
  for (std::size_t keep = text.size() - 1; keep > 1; --keep) {
    std::string shown = text.substr(0, (keep + 1) / 2) + ".." + text.substr(text.size() - keep / 2);
    if (text_width(shown) <= width) return shown;
  }
  return "..";
}

// Prints the line in font units at (0, 0), then scales each unit to `scale` pixels placed from
// (left, top). The font's quads are axis-aligned rectangles of 4 vertices, 16 floats each.
// Vertices 0 and 2 (floats 0–1 and 8–9) are opposite corners, so each quad becomes one fill.
void letter(Canvas& canvas, const std::string& line, int left, int top, int scale) {
  std::string text = line;
  std::vector<float> quads(text.size() * 400);
  int count = stb_easy_font_print(0, 0, text.data(), nullptr, quads.data(), static_cast<int>(quads.size() * sizeof(float)));
  for (int q = 0; q < count; ++q) {
    const float* v = quads.data() + static_cast<std::size_t>(q) * 16;  // 4 vertices of x, y, z, colour
    int x0 = static_cast<int>(std::lround(v[0])), y0 = static_cast<int>(std::lround(v[1]));
    int x1 = static_cast<int>(std::lround(v[8])), y1 = static_cast<int>(std::lround(v[9]));
    canvas.fill(left + x0 * scale, top + y0 * scale, left + x1 * scale, top + y1 * scale, INK);
  }
}

}  // namespace

// Bytes 0x80–0xBF are UTF-8 continuation bytes and are dropped, so each multi-byte character
// yields a single '?'. For example, "é" (0xC3 0xA9) becomes "?", and a tab also becomes "?".
std::string label_text(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 32 && c < 127)
      out += static_cast<char>(c);
    else if (c < 0x80 || c >= 0xC0)  // a control character, or the first byte of a multi-byte one
      out += '?';
  }
  return out;
}

DecodedImage compose_sheet(const std::vector<SheetBlock>& blocks, const SheetLayout& layout) {
  // Each view cell is view × view, taken from the first view's width, so the views are treated as
  // square. With no views at all, the cell is 1 pixel.
  int view = blocks.empty() || blocks[0].views.empty() ? 1 : blocks[0].views[0].size.width;
  int block_width = view * layout.columns, block_height = view * layout.rows;
  // The lettering grows by one pixel per font unit for every 240 pixels of block width. A 960-wide
  // block gives scale 4 and margin 8.
  int scale = std::max(1, block_width / 240);
  int margin = 2 * scale;
  std::size_t lines = 0;
  for (const SheetBlock& b : blocks) lines = std::max(lines, b.label.size());
  // Every block gets a label strip as tall as the longest label of any block. For example, 3 lines
  // at scale 4 give 3·12·4 + 16 = 160 pixels.
  int label_height = layout.labels ? static_cast<int>(lines) * FONT_LINE * scale + 2 * margin : 0;
  int rule = layout.labels && blocks.size() > 1 ? std::max(1, scale / 2) : 0;
  // With no blocks, rule is 0, so the width is 0, and the sheet is still made one pixel wide.
  int width = static_cast<int>(blocks.size()) * block_width + static_cast<int>(blocks.size() - 1) * rule;
  DecodedImage sheet = DecodedImage::blank({std::max(width, 1), block_height + label_height, 3});
  Canvas canvas{sheet};
  canvas.fill(0, 0, sheet.size.width, sheet.size.height, 255);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    int left = static_cast<int>(b) * (block_width + rule);
    // The separating rule fills the gap left of every block after the first, over the full sheet
    // height.
    if (b > 0) canvas.fill(left - rule, 0, left, sheet.size.height, RULE);
    int view_scale = std::max(1, view / 240);
    for (std::size_t v = 0; v < blocks[b].views.size(); ++v) {
      // Views fill the block row by row. In a 4 × 2 turntable (columns 4), view 5 lands in column
      // 1 of row 1.
      int view_left = left + static_cast<int>(v) % layout.columns * view, view_top = static_cast<int>(v) / layout.columns * view;
      canvas.paste(blocks[b].views[v], view_left, view_top);
      if (v < blocks[b].view_labels.size())
        letter(canvas, fitted(label_text(blocks[b].view_labels[v]), view / view_scale - 4), view_left + 2 * view_scale,
               view_top + 2 * view_scale, view_scale);
    }
    if (!layout.labels) continue;
    for (std::size_t l = 0; l < blocks[b].label.size(); ++l) {
      std::string line = fitted(label_text(blocks[b].label[l]), (block_width - 2 * margin) / scale);
      // Each label line is centred under its block, but never closer than the margin to the
      // block's left edge.
      int line_left = left + std::max(margin, (block_width - text_width(line) * scale) / 2);
      letter(canvas, line, line_left, block_height + margin + static_cast<int>(l) * FONT_LINE * scale, scale);
    }
  }
  return sheet;
}

}  // namespace zivodozu::model
