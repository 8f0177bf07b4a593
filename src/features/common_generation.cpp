// The submission shared by the 3D generation commands.
#include "features/common.hpp"

namespace zivodozu::features {

// Starts from {field: value} and copies every generation_body member over it, so a member with the
// same name as field replaces value. It then posts the body to endpoint and passes the answer to
// finish_single with the default label and timeout.
Json submit_generation(Context& ctx, const GenerationOptions& generation_options, const WaitOptions& waiting,
                       const std::string& endpoint, const std::string& field,
                       const Json& value) {
  Json body = {{field, value}};
  Json generation = generation_body(generation_options);
  for (const auto& [name, member] : generation.items()) body[name] = member;
  Json record = studio(ctx).get_data("POST", endpoint, body);
  return finish_single(ctx, record, waiting.output_path(), waiting.wait);
}

}  // namespace zivodozu::features
