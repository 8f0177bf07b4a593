// Thinning animation data: keys that the interpolation between their
// neighbours reproduces are dropped, a track that never changes keeps one
// key (or goes, when that key is the node's own pose), and tracks that end
// up with the same key times share one time accessor. Rotations are stored
// as normalised 16-bit integers.
#include "model/optimize/animation_thin.hpp"

#include "model/gltf/gltf_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace zivodozu::model {
namespace {

// How far a dropped key may lie from what the kept keys give: as quaternion
// components for rotations (about 0.01 degrees), else as a share of the
// track's largest value.
constexpr double TOLERANCE = 1e-4;

struct Track {
  std::vector<float> times;
  std::vector<float> values;  // `width` floats per key
  std::size_t width = 0;
  bool rotation = false;
  double tolerance = TOLERANCE;
};

// The value at time t between keys a and b, linear (rotations: normalised
// linear, close to spherical for the small steps dense keys make).
void interpolate(const Track& track, std::size_t a, std::size_t b, double t, double* out) {
  bool rotation = track.rotation;
  double span = track.times[b] - track.times[a];
  double f = span > 0 ? (t - track.times[a]) / span : 0;
  const float *va = &track.values[a * track.width], *vb = &track.values[b * track.width];
  double sign = 1;
  if (rotation) {
    double d = 0;
    for (std::size_t k = 0; k < track.width; ++k) d += va[k] * vb[k];
    sign = d < 0 ? -1 : 1;
  }
  double length = 0;
  for (std::size_t k = 0; k < track.width; ++k) {
    out[k] = (1 - f) * va[k] + f * sign * vb[k];
    length += out[k] * out[k];
  }
  if (rotation && length > 0)
    for (std::size_t k = 0; k < track.width; ++k) out[k] /= std::sqrt(length);
}

double distance(const double* a, const float* b, std::size_t width, bool rotation) {
  double same = 0, flipped = 0;
  for (std::size_t k = 0; k < width; ++k) {
    same = std::max(same, std::abs(a[k] - b[k]));
    flipped = std::max(flipped, std::abs(a[k] + b[k]));
  }
  return rotation ? std::min(same, flipped) : same;
}

// The keys to keep: greedy, each dropped key checked against the span from
// the last kept key to the next candidate. STEP tracks keep the keys where
// the value changes.
std::vector<std::size_t> kept_keys(const Track& track, bool step) {
  std::size_t n = track.times.size();
  std::vector<std::size_t> kept{0};
  std::vector<double> guess(track.width);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    std::size_t last = kept.back();
    bool needed = false;
    if (step) {
      needed = !std::equal(&track.values[last * track.width], &track.values[(last + 1) * track.width],
                           &track.values[i * track.width]);
    } else {
      // Every key from the last kept one up to i must lie on the line to i + 1.
      for (std::size_t j = last + 1; j <= i && !needed; ++j) {
        interpolate(track, last, i + 1, track.times[j], guess.data());
        needed = distance(guess.data(), &track.values[j * track.width], track.width, track.rotation) > track.tolerance;
      }
    }
    if (needed) kept.push_back(i);
  }
  if (n > 1) kept.push_back(n - 1);
  return kept;
}

bool constant(const Track& track) {
  std::vector<double> first(&track.values[0], &track.values[0] + track.width);
  for (std::size_t i = 1; i < track.times.size(); ++i)
    if (distance(first.data(), &track.values[i * track.width], track.width, track.rotation) > track.tolerance)
      return false;
  return true;
}

// The node's own value for a path, or empty when the node has a matrix.
std::vector<double> rest_value(const Json& node, const std::string& path) {
  if (node.contains("matrix")) return {};
  std::vector<double> fallback = path == "rotation" ? std::vector<double>{0, 0, 0, 1}
                                 : path == "scale"  ? std::vector<double>{1, 1, 1}
                                                    : std::vector<double>{0, 0, 0};
  const Json& value = json_text::member(node, path.c_str());
  if (value.is_null()) return fallback;
  if (!value.is_array() || value.size() != fallback.size()) return {};
  for (std::size_t k = 0; k < fallback.size(); ++k) {
    if (!value[k].is_number()) return {};
    fallback[k] = value[k].get<double>();
  }
  return fallback;
}

Elements floats(const std::vector<float>& values, const std::string& type, std::size_t count) {
  Elements e;
  e.component_type = gl::FLOAT;
  e.type = type;
  e.count = count;
  e.element_size = component_count(type) * sizeof(float);
  e.bytes.resize(values.size() * sizeof(float));
  std::memcpy(e.bytes.data(), values.data(), e.bytes.size());
  return e;
}

// Rotations as normalised 16-bit integers, which every glTF 2.0 viewer
// reads for a rotation track: half the bytes of floats, steps of 1/32767 in
// each component (far below the thinning tolerance). Bounds are left out:
// an animation's output needs none.
std::size_t add_rotations(Model& model, const float* values, std::size_t count, const Json& like) {
  Elements e;
  e.component_type = gl::SHORT;
  e.normalized = true;
  e.type = "VEC4";
  e.count = count;
  e.element_size = 4 * sizeof(std::int16_t);
  e.bytes.resize(count * e.element_size);
  for (std::size_t i = 0; i < count; ++i) {
    const float* q = values + 4 * i;
    double length = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    for (std::size_t k = 0; k < 4; ++k) {
      double unit = length > 0 ? q[k] / length : (k == 3 ? 1 : 0);
      double scaled = std::clamp(unit, -1.0, 1.0) * 32767;
      auto value = static_cast<std::int16_t>(scaled + (scaled < 0 ? -0.5 : 0.5));  // to the nearest step
      std::memcpy(e.bytes.data() + i * e.element_size + k * sizeof value, &value, sizeof value);
    }
  }
  Json plain = like;
  if (plain.is_object()) {
    plain.erase("min");
    plain.erase("max");
  }
  return add_accessor(model, e, plain, 0, false);
}

}  // namespace

std::size_t thin_animations(Model& model) {
  Json& doc = model.doc;
  if (!json_text::member(doc, "animations").is_array() || !unfollowed_extensions(doc).empty()) return 0;
  const Json& accessors = json_text::member(doc, "accessors");
  const Json& nodes = json_text::member(doc, "nodes");
  std::size_t dropped = 0;
  std::map<std::vector<float>, std::size_t> time_accessors;  // key times -> the accessor that holds them
  for (Json& animation : doc["animations"]) {
    if (!json_text::member(animation, "samplers").is_array() || !json_text::member(animation, "channels").is_array())
      continue;
    Json& samplers = animation["samplers"];
    Json& channels = animation["channels"];
    // Samplers that one channel alone uses, on a node's transform path.
    std::vector<int> uses(samplers.size());
    for (const Json& channel : channels) {
      const Json& s = json_text::member(channel, "sampler");
      if (s.is_number_unsigned() && s.get<std::size_t>() < samplers.size()) ++uses[s.get<std::size_t>()];
    }
    Json left = Json::array();
    for (Json& channel : channels) {
      const Json& s = json_text::member(channel, "sampler");
      const Json& target = json_text::member(channel, "target");
      const Json& path_value = json_text::member(target, "path");
      const Json& node_value = json_text::member(target, "node");
      bool usable = s.is_number_unsigned() && s.get<std::size_t>() < samplers.size() &&
                    uses[s.get<std::size_t>()] == 1 && path_value.is_string() && node_value.is_number_unsigned() &&
                    nodes.is_array() && node_value.get<std::size_t>() < nodes.size() && !target.contains("extensions");
      std::string path = usable ? path_value.get<std::string>() : "";
      usable = usable && (path == "translation" || path == "rotation" || path == "scale");
      Json* sampler = usable ? &samplers[s.get<std::size_t>()] : nullptr;
      std::string interpolation =
          sampler && json_text::member(*sampler, "interpolation").is_string()
              ? json_text::member(*sampler, "interpolation").get<std::string>()
              : "LINEAR";
      usable = usable && (interpolation == "LINEAR" || interpolation == "STEP");
      auto index = [&](const char* key) -> std::optional<std::size_t> {
        const Json& value = json_text::member(*sampler, key);
        if (!value.is_number_unsigned()) return std::nullopt;
        return value.get<std::size_t>();
      };
      auto input = usable ? index("input") : std::nullopt;
      auto output = usable ? index("output") : std::nullopt;
      usable = input && output && *input < accessors.size() && *output < accessors.size();
      if (!usable) {
        left.push_back(channel);
        continue;
      }
      Elements in = read_accessor(model, *input), out = read_accessor(model, *output);
      std::size_t width = path == "rotation" ? 4 : 3;
      if (in.component_type != gl::FLOAT || in.type != "SCALAR" || out.component_type != gl::FLOAT ||
          out.normalized || component_count(out.type) != width || out.count != in.count || in.count < 2) {
        left.push_back(channel);
        continue;
      }
      Track track;
      track.width = width;
      track.times = to_floats(in);
      track.values = to_floats(out);
      bool rotation = track.rotation = path == "rotation";
      if (!rotation) {
        float largest = 0;
        for (float v : track.values) largest = std::max(largest, std::abs(v));
        track.tolerance = TOLERANCE * std::max(largest, 1e-6f);
      }
      bool same_throughout = constant(track);
      if (same_throughout) {
        std::vector<double> rest = rest_value(nodes[node_value.get<std::size_t>()], path);
        if (!rest.empty() && distance(rest.data(), &track.values[0], width, rotation) <= track.tolerance) {
          ++dropped;  // the node's own pose already: the channel goes
          continue;
        }
      }
      std::vector<std::size_t> kept =
          same_throughout ? std::vector<std::size_t>{0} : kept_keys(track, interpolation == "STEP");
      if (kept.size() < track.times.size()) {
        std::vector<float> times, values;
        for (std::size_t k : kept) {
          times.push_back(track.times[k]);
          values.insert(values.end(), &track.values[k * width], &track.values[k * width] + width);
        }
        dropped += track.times.size() - kept.size();
        auto [known, fresh] = time_accessors.try_emplace(times, 0);
        if (fresh)
          known->second = add_accessor(model, floats(times, "SCALAR", times.size()), accessors[*input], 0, true);
        (*sampler)["input"] = known->second;
        (*sampler)["output"] = rotation ? add_rotations(model, values.data(), kept.size(), accessors[*output])
                                        : add_accessor(model, floats(values, out.type, kept.size()),
                                                       accessors[*output], 0, false);
      } else {
        // Unchanged tracks with the same times share them too.
        auto [known, fresh] = time_accessors.try_emplace(track.times, *input);
        (*sampler)["input"] = known->second;
        if (rotation) (*sampler)["output"] = add_rotations(model, track.values.data(), track.times.size(), accessors[*output]);
      }
      left.push_back(channel);
    }
    // An animation keeps at least one channel; the samplers no channel
    // uses any more go, the others renumbered.
    if (left.empty() && !channels.empty()) left.push_back(channels.front());
    Json used = Json::array();
    std::map<std::size_t, std::size_t> renumbered;
    for (Json& channel : left) {
      const Json& s = json_text::member(channel, "sampler");
      if (!s.is_number_unsigned() || s.get<std::size_t>() >= samplers.size()) continue;
      auto [at, fresh] = renumbered.try_emplace(s.get<std::size_t>(), used.size());
      if (fresh) used.push_back(samplers[s.get<std::size_t>()]);
      channel["sampler"] = at->second;
    }
    if (used.size() == renumbered.size() && !used.empty()) samplers = std::move(used);
    channels = std::move(left);
  }
  return dropped;
}

}  // namespace zivodozu::model
