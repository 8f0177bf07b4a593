// Serves one upload benchmark: a fake studio that hands out object-store
// credentials and accepts imports, and the local TLS object store. Prints
// "api_base ca_file store_host" on one line, serves until standard input
// closes, then prints what the store received to standard error.
//   upload_bench ROUNDS
#include "fake_object_store.hpp"
#include "fake_studio.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  testsupport::FakeObjectStore store({"bench"});
  store.accept_unsigned(true);  // curl's upload of the same bytes carries no signature
  store.keep_bodies(false);
  testsupport::FakeStudio studio;
  for (int i = 0; i < rounds; ++i) {
    studio.expect("POST", "/v2/studio/storage/temporary_token")
        .reply_json(200, {{"code", 0}, {"data", store.credentials("bench", "models/ours " + std::to_string(i) + ".glb")}});
    studio.expect("POST", "/v2/studio/operation/import_user_model")
        .reply_json(200, {{"code", 0}, {"data", {{"project_id", "p"}, {"operator_id", "o"}}}});
  }
  std::cout << studio.base_url() << " " << store.ca_file() << " " << store.host() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  for (const auto& r : store.received())
    std::cerr << r.key << " " << r.size << " bytes, sha256 " << r.body_sha256 << (r.signed_ok ? ", signed" : ", unsigned")
              << (r.problem.empty() ? "" : " (" + r.problem + ")") << "\n";
  return 0;
}
