// Retarget results, shared by animate and motion: both apply motions
// through the same retarget operation and read its result the same way.
#pragma once

#include "features/common.hpp"

namespace zivodozu::features {

// The project's retarget entry of `operator_id` ({operator_id, name,
// model_url, status}); the last entry when the id is empty or matches none;
// null when the project has none.
Json _retarget_entry(ZivodOzuent& client, const std::string& project_id, const std::string& operator_id);

struct RetargetResult {
  Json entry;        // the retarget entry, or null
  Json model_url;    // the animated model's link, or null
  Json output_file;  // the absolute path saved, or null
};

// Waits for the retarget task (when there is an id), takes its entry and
// saves the animated model to `output` when both are there.
RetargetResult follow_retarget(Context& ctx, const std::string& project_id, const std::string& operator_id,
                               const std::optional<std::string>& output);

}  // namespace zivodozu::features
