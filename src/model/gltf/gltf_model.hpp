// A glTF 2.0 model held whole in memory for in-process editing: the document
// as read, the bytes of every buffer, and typed access to accessors
// (gltf_writer packs what is still in use into one GLB 2.0 container).
// Everything the editing code does not touch stays as it was read.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"
#include "engine/mapped_file.hpp"
#include "model/gltf/big_blocks.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivodozu::model {

namespace gl {
inline constexpr int BYTE = 5120;
inline constexpr int UNSIGNED_BYTE = 5121;
inline constexpr int SHORT = 5122;
inline constexpr int UNSIGNED_SHORT = 5123;
inline constexpr int UNSIGNED_INT = 5125;
inline constexpr int FLOAT = 5126;

inline constexpr int ARRAY_BUFFER = 34962;
inline constexpr int ELEMENT_ARRAY_BUFFER = 34963;

inline constexpr int POINTS = 0;
inline constexpr int TRIANGLES = 4;
inline constexpr int TRIANGLE_STRIP = 5;
inline constexpr int TRIANGLE_FAN = 6;
}  // namespace gl

inline constexpr const char* DRACO_EXTENSION = "KHR_draco_mesh_compression";

// The bytes of the file a model was read from: mapped when it is a regular
// file (pages are read only where the model is used), else held in memory.
class Source {
 public:
  static std::shared_ptr<const Source> open(const std::filesystem::path& path);
  static std::shared_ptr<const Source> hold(std::string bytes);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  std::string_view bytes() const { return bytes_; }
  // Hands the mapped pages back to the system once a stage has taken what
  // it needs; a later read maps them again from the file.
  void release_pages() const;
  // Raises OtherFailure when the file was cut short or rewritten while its
  // bytes were in use (they then read as zeros, or as a mix).
  void check_unchanged() const;

 private:
  Source() = default;
  std::string held_;
  std::optional<fsutil::MappedFile> mapped_;
  std::string_view bytes_;
};

struct Model {
  Json doc;
  std::shared_ptr<const Source> source;
  std::vector<std::string_view> buffers;  // buffers[i]: the bytes of doc["buffers"][i], outside the staging buffer
  std::vector<std::shared_ptr<const std::string>> held;  // bytes read from data: URIs and files beside the model
  std::uint64_t input_bytes = 0;       // the file's bytes and those of the files it names
  std::optional<std::size_t> staging;  // the buffer that views added while editing go to
  std::string staged;                  // its bytes

  std::string_view buffer(std::size_t i) const {
    return staging && i == *staging ? std::string_view(staged) : buffers.at(i);
  }
  std::size_t buffer_count() const { return buffers.size(); }
};

// Reads a .glb or .gltf file with every buffer and image it refers to
// (external files beside it, data: URIs), and checks every buffer view and
// accessor against the data it claims. Faults raise InvalidValue naming the
// part ("accessors[3]: ..."); the messages of the document reader
// (glb::gltf_document) pass through.
Model load_model(const std::filesystem::path& path);

// The same from the bytes of a whole file; `base_dir` is where relative
// URIs point, or empty to refuse every external file.
Model parse_model(std::string bytes, const std::filesystem::path& base_dir);

// Working buffers of the engine: memory from big_allocate, and new
// elements left uninitialised (every buffer is written whole right after it
// is made; filling it first would only cost time).
template <typename T>
struct UninitAllocator {
  using value_type = T;
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(big_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { big_free(p); }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UninitAllocator<U>&) const {
    return true;
  }
};
using ByteBuffer = std::vector<unsigned char, UninitAllocator<unsigned char>>;
using IndexList = std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>;
using FloatList = std::vector<float, UninitAllocator<float>>;

// The elements of one accessor, tightly packed, sparse values applied.
struct Elements {
  int component_type = gl::FLOAT;
  std::string type = "SCALAR";
  bool normalized = false;
  std::size_t count = 0;
  std::size_t element_size = 0;  // bytes of one element as stored (matrix columns padded to 4)
  ByteBuffer bytes;

  const unsigned char* element(std::size_t i) const { return bytes.data() + i * element_size; }
};

std::size_t component_size(int component_type);  // 0 when not a glTF component type
std::size_t component_count(const std::string& type);  // 0 when not a glTF accessor type
std::size_t element_size(int component_type, const std::string& type);

Elements read_accessor(const Model& model, std::size_t index);

// An index accessor's values; `limit` is the vertex count they must stay under.
IndexList read_indices(const Model& model, std::size_t index, std::size_t limit,
                                        const std::string& where);

// Component values as floats, normalised integers scaled as glTF defines.
std::vector<float> to_floats(const Elements& elements);

// The bytes of a buffer view.
std::string_view view_bytes(const Model& model, std::size_t view);

// Per-component min and max, in the accessor's own component values.
std::pair<Json, Json> bounds(const Elements& elements);

// Appends a buffer view holding `bytes` (in the staging buffer) and returns
// its index; `stride` 0 leaves byteStride out.
std::size_t add_buffer_view(Model& model, std::string_view bytes, int target = 0, std::size_t stride = 0);

// Appends an accessor over a new buffer view of `elements`. `like` is the
// accessor it replaces: its name, extras and extensions carry over, and it
// keeps min/max (recomputed) when it had them or `with_bounds` asks.
// Vertex attributes (`target` ARRAY_BUFFER) are padded to 4-byte elements.
std::size_t add_accessor(Model& model, const Elements& elements, const Json& like, int target, bool with_bounds);

// "meshes[2].primitives[0]"
std::string primitive_name(std::size_t mesh, std::size_t primitive);

// Calls visit(primitive, mesh_index, primitive_index) for every primitive of
// every mesh; meshes without a list of primitives are passed over.
// `Doc` is Json or const Json.
template <class Doc, class Visit>
void for_each_primitive(Doc& doc, Visit visit) {
  if (!doc.is_object()) return;
  auto meshes = doc.find("meshes");
  if (meshes == doc.end() || !meshes->is_array()) return;
  for (std::size_t m = 0; m < meshes->size(); ++m) {
    auto& mesh = (*meshes)[m];
    if (!mesh.is_object()) continue;
    auto primitives = mesh.find("primitives");
    if (primitives == mesh.end() || !primitives->is_array()) continue;
    for (std::size_t p = 0; p < primitives->size(); ++p) visit((*primitives)[p], m, p);
  }
}

// What makes a primitive's geometry: its attributes, morph targets, indices,
// mode and Draco data. Primitives with equal keys hold the same geometry,
// which is then worked on once (models repeat one primitive thousands of
// times).
std::string geometry_key(const Json& primitive);

// Gives `to` the geometry members of `from` (as geometry_key names them).
void copy_geometry(const Json& from, Json& to);

// A non-negative integer member, or nullopt when absent; any other value
// raises InvalidValue naming `where`.
std::optional<std::size_t> index_member(const Json& object, const char* key, const std::string& where);

// Names `extension` in the document's extensionsUsed and extensionsRequired
// (once), or takes it out of both, dropping a list left empty.
void require_extension(Json& doc, const char* extension);
void drop_extension(Json& doc, const char* extension);

}  // namespace zivodozu::model
