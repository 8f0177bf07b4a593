// The files beside a glTF model that its buffers and images name by a
// relative URI. Models are shared between people, so a model may only make
// the program read regular files inside its own folder: the URI is resolved
// against the folder with symbolic links followed, and whatever lands
// elsewhere (a "..", a link pointing out, a device, a FIFO) is refused.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zivodozu::model {

// "%2e%2e/a%20b.bin" -> "../a b.bin"; a "%" without two hex digits stays.
std::string percent_decode(std::string_view text);

bool is_data_uri(std::string_view uri);

// The real path of the file that the relative URI `uri` names, after
// checking that it lies inside the real path of `folder` and is a regular
// file. Faults raise InvalidValue "{where}: ...: {uri}".
std::filesystem::path external_file(const std::string& uri, const std::filesystem::path& folder,
                                    const std::string& where);

// The bytes of that file, at most `limit`. The file is checked again once
// it is open, so a folder changed between the check and the open still
// lets nothing outside it be read.
std::string external_bytes(const std::string& uri, const std::filesystem::path& folder, const std::string& where,
                           std::uint64_t limit);

// Checks every buffer and image URI of the model file `model` as
// external_file does, reading none of them: for a program that is handed
// the model and reads them itself.
void check_external_files(const std::filesystem::path& model);
// The same for the model's document as already read.
void check_external_files(const Json& doc, const std::filesystem::path& model);

}  // namespace zivodozu::model
