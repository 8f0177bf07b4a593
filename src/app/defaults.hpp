// Built-in values of the program, kept in one place.
#pragma once

#include "layers.hpp"

namespace zivodozu::app {

inline constexpr const char* PROGRAM = "zivodozu";
inline constexpr const char* VERSION = "2.0.0";
// The program's hints tell users to run it under this name; installs put it
// beside PROGRAM as a second name of the same file.
inline constexpr const char* SECOND_NAME = "kavrocli";
// What shell completion asks the program to list for account-name values.
inline constexpr const char* ACCOUNT_NAMES = "accounts";

// Used when neither KAVRO_API_BASE nor the settings file names another.
inline constexpr const char* DEFAULT_API_BASE = "https://api.kavro.example";
// Sent as Origin (and, with "/", as Referer) like the studio's own pages do.
inline constexpr const char* ORIGIN = "https://studio.kavro.example";
// Used when neither KAVRO_DEVICE_ID nor the settings file names another.
inline constexpr const char* DEFAULT_DEVICE_ID = "4b6176726f2d636c692d646576696365";

// Object store that uploads go to when the studio's temporary credentials
// name no host; buckets are addressed as its sub-domains.
inline constexpr const char* DEFAULT_STORAGE_HOST = "s3.us-west-2.amazonaws.com";

}  // namespace zivodozu::app
