// Feeds arbitrary bytes through the JSON reader, as a studio answer and as
// each of the two store files. A crash, a sanitizer report or an exception
// other than the program's own failure kinds is a bug, and so is any of:
// - a written document that is not valid UTF-8 or does not read back as the
//   value it was written from;
// - human text that reaches a terminal carrying a control byte;
// - a damaged store whose bytes are not kept, unchanged, before the first
//   write replaces them.
#include "app/accounts.hpp"
#include "app/config.hpp"
#include "app/output.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "engine/json_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using zivodozu::engine::Json;
namespace json_text = zivodozu::engine::json_text;
namespace text = zivodozu::base::text;

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_control_byte(std::string_view s, bool line_feeds_allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b == '\t' || (line_feeds_allowed && b == '\n')) continue;
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

// Everything after the last line feed of each line is the line; the final
// line feed itself is the Out's.
bool lines_clean(const std::string& written) {
  std::string body = written;
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    if (has_control_byte(std::string_view(body).substr(start, end - start), false)) return false;
    start = end + 1;
  }
  return text::is_utf8(written);
}

void answer(std::string_view bytes) {
  Json value;
  try {
    value = json_text::parse(bytes);
  } catch (const zivodozu::base::InvalidValue&) {
    return;
  }
  std::string document = json_text::document(value);
  check(text::is_utf8(document));
  check(json_text::parse(document) == value);
  check(json_text::parse(json_text::body(value)) == value);
  check(json_text::parse(json_text::line(value)) == value);

  std::ostringstream out, err;
  zivodozu::app::Out human(false, out, err);
  human.line(json_text::human(value));
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) human.line(it.key() + ": " + json_text::human(*it));
  human.error(json_text::human(value));
  check(lines_clean(out.str()));
  check(text::is_utf8(err.str()) && !has_control_byte(err.str(), true));

  std::ostringstream json_out, json_err;
  zivodozu::app::Out machine(true, json_out, json_err);
  machine.error(json_text::human(value));
  check(json_text::parse(json_out.str()).is_object());
}

fs::path work_dir() {
  static fs::path dir = [] {
    umask(022);  // a group-writable store directory would add a warning line
    std::string tmpl = (fs::temp_directory_path() / "fuzz_stores_XXXXXX").string();
    check(mkdtemp(tmpl.data()) != nullptr);
    return fs::path(tmpl);
  }();
  return dir;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Writes the bytes as the store file, lets the store load and write once,
// and checks that nothing of the original was lost.
template <typename Change>
void store(std::string_view bytes, const char* name, Change change) {
  fs::path dir = work_dir() / "kavro";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / name;
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string notices;
  auto notice = [&](const std::string& line) { notices += line + "\n"; };
  change(file, notice);
  std::string written = read_all(file);
  check(json_text::parse(written).is_object());
  std::size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".broken-") == std::string::npos) continue;
    ++kept;
    check(read_all(entry.path()) == bytes);
  }
  check(kept <= 1);
  check((kept == 1) == !notices.empty());
  // Bytes not kept aside must have been a store the program could read.
  if (kept == 0 && !bytes.empty()) {
    Json before;
    try {
      before = json_text::parse(bytes);
    } catch (const zivodozu::base::InvalidValue&) {
      std::abort();
    }
    check(before.is_object());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  answer(bytes);
  store(bytes, "accounts.json", [](const fs::path& file, const zivodozu::app::Notice& notice) {
    zivodozu::app::Accounts accounts(file, notice);
    accounts.add("fuzz", "ory_kratos_session=x");
    check(zivodozu::app::Accounts(file).exists("fuzz"));
  });
  store(bytes, "config.json", [](const fs::path& file, const zivodozu::app::Notice& notice) {
    zivodozu::app::Config config(file, notice);
    config.set({{"device_id", "fuzz"}});
    check(zivodozu::app::Config(file).data()["device_id"] == "fuzz");
  });
  return 0;
}
