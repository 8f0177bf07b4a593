// One primitive's vertex streams and triangle list, decoded for editing.
#pragma once

#include "model/gltf/gltf_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace zivodozu::model {

struct VertexStream {
  std::string semantic;  // "POSITION", "JOINTS_0", ...
  int target = -1;       // -1: the primitive's own attribute; else its morph target
  Json like;             // the accessor it was read from
  bool sparse = false;   // that accessor was sparse
  Elements data;
};

struct Geometry {
  std::vector<VertexStream> streams;
  IndexList indices;  // a triangle list
  std::size_t vertices = 0;
  bool had_indices = false;
  bool converted = false;  // a strip or fan turned into a list
};

// The geometry of a triangle primitive (mode 4, or 5 and 6 when
// `lists_from_strips`), or nullopt for any other primitive and for one
// without POSITION. Attribute counts that differ and indices out of range
// raise InvalidValue naming `where`. With `only`, just the primitive's own
// attributes it names are read (no morph targets).
std::optional<Geometry> read_geometry(const Model& model, const Json& primitive, const std::string& where,
                                      bool lists_from_strips, const std::vector<std::string>* only = nullptr);

// Renumbers the vertices in order of first use, dropping unused ones; with
// `weld`, vertices whose every stream holds the same bytes become one.
void reindex(Geometry& geometry, bool weld);

// Renumbers `indices` (a list into `vertices` vertices) in order of first
// use and returns, for each new number, the vertex it stood for.
IndexList renumber_by_first_use(IndexList& indices, std::size_t vertices);

// The vertices of `source` that `indices` (a list into them) use, renumbered
// in order of first use, with `indices` rewritten to match.
Geometry compacted(const Geometry& source, IndexList indices);

// The triangle list as accessor data: 16-bit indices where the vertices
// allow, 32-bit otherwise.
Elements index_elements(const Geometry& geometry);

// The stream of `semantic` among the primitive's own attributes, or null.
VertexStream* find_stream(Geometry& geometry, const std::string& semantic);
const VertexStream* find_stream(const Geometry& geometry, const std::string& semantic);

}  // namespace zivodozu::model
