// Reference images: the image-model table and the asset polling and
// reporting that img and imgmv share.
#pragma once

#include <functional>

#include "features/common.hpp"

#include <string>
#include <utility>

namespace zivodozu::features {

// The aliases -m accepts and the studio model version each stands for, in
// the order the help lists them.
inline constexpr std::pair<const char*, const char*> IMAGE_MODELS[] = {
    {"nano-banana-2", "gemini_3.1_flash_image_preview"},
    {"nano-banana-pro", "gemini_3_pro_image_preview"},
    {"gpt-image-2", "gpt_image_2"},
    {"gpt-image-2.5", "gpt_image_2.5_sunburst"},
    {"midjourney", "midjourney"},
};
inline constexpr const char* DEFAULT_MODEL = "nano-banana-2";
inline constexpr double ASSET_POLL_INTERVAL = 3;  // seconds
inline constexpr int ASSET_TIMEOUT = 300;         // seconds

// The choices of --scale and --resolution.
std::vector<std::string> image_scales();
std::vector<std::string> image_resolutions();

// An alias to its model version; any other name is sent trimmed, as typed.
std::string resolve_model(const std::string& name);

// Polls the asset every 3 seconds until it succeeds; KavroAPIError when it
// fails or is banned, KavroTimeout when `timeout` seconds pass first.
// `on_poll` sees every answer, finished or not.
Json _poll_asset(ZivodOzuent& client, const std::string& asset_id, long long timeout,
                 const std::function<void(const Json& asset)>& on_poll = {});

// Names the asset to the output as the task this run follows, and polls it
// with each answer passed on.
Json follow_asset(Context& ctx, const std::string& asset_id, long long timeout);

// Saves the asset's images as image_{i}.png in `output_dir` (when given
// and there are images) and prints them. Returns the payload printed.
Json _report(Context& ctx, const std::string& asset_id, const Json& asset, const std::optional<std::string>& output_dir);

// The asset id of a submission answer: asset_id, or else task_id.
std::string submitted_asset_id(const Json& answer);

}  // namespace zivodozu::features
